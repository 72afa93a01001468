/*
 * Signs a call's session description together with both user IDs and its type, and checks such
 * signatures. Signing and verifying run the same field checks and build the same byte string with
 * signed_bytes, so a change to either helper affects both sides alike. Refused fields become a
 * CryptoError when signing but a Malformed result when verifying, where the input comes from a
 * peer.
 */
#include "call_signature.h"

#include <optional>

#include "utf8.h"

namespace vesparo {

namespace {

// Why the fields cannot be signed, or absent when they can.
std::optional<std::string> field_refusal(std::string_view name, std::string_view value,
                                         size_t max_bytes, bool separator_inside) {
    const std::string n(name);
    // Tested first, so the scans below run over at most max_bytes bytes.
    if (value.empty() || value.size() > max_bytes)
        return n + " must have 1 to " + std::to_string(max_bytes) + " bytes";
    if (separator_inside && value.find('\0') != std::string_view::npos)
        return n + " must not contain a zero byte";
    if (!is_valid_utf8(value))
        return n + " is not valid UTF-8";
    return std::nullopt;
}

std::optional<std::string> fields_refusal(std::string_view sender, std::string_view recipient,
                                          std::string_view type, std::string_view sdp) {
    if (auto why = field_refusal("sender ID", sender, MAX_CALL_USER_ID_BYTES, true))
        return why;
    if (auto why = field_refusal("recipient ID", recipient, MAX_CALL_USER_ID_BYTES, true))
        return why;
    if (auto why = field_refusal("description type", type, MAX_CALL_TYPE_BYTES, true))
        return why;
    // The description is the last field, so a zero byte in it cannot shift anything.
    return field_refusal("session description", sdp, MAX_CALL_SDP_BYTES, false);
}

// A zero byte ends each part before the description, and fields_refusal keeps zero bytes out of
// the IDs and the type. Without it the IDs "ab", "c" and "a", "bc" would give the same bytes to
// sign; with it they differ: "ab" 00 "c" 00 against "a" 00 "bc" 00.
Bytes signed_bytes(std::string_view sender, std::string_view recipient, std::string_view type,
                   std::string_view sdp) {
    Bytes out;
    // The 4 counts the zero bytes, one for each part in the loop below.
    out.reserve(CALL_SIGNATURE_CONTEXT.size() + sender.size() + recipient.size() + type.size() +
                sdp.size() + 4);
    for (std::string_view part : {CALL_SIGNATURE_CONTEXT, sender, recipient, type}) {
        out.insert(out.end(), part.begin(), part.end());
        out.push_back(0x00);
    }
    out.insert(out.end(), sdp.begin(), sdp.end());
    return out;
}

// The 64 signature bytes, or absent unless `text` is their canonical Base64.
std::optional<Bytes> decode_signature(std::string_view text) {
    // 64 bytes encode to 88 characters, so a text of another length is turned away before
    // decoding.
    if (text.size() != b64(Bytes(SIGNATURE_BYTES)).size())
        return std::nullopt;
    try {
        Bytes sig = unb64(text);
        // unb64 skips stray characters; only the exact encoding is a signature.
        if (sig.size() != SIGNATURE_BYTES || b64(sig) != text)
            return std::nullopt;
        return sig;
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

} // namespace

std::string sign_call_description(const Bytes& identity_ed25519_private, std::string_view sender_id,
                                  std::string_view recipient_id, std::string_view type,
                                  std::string_view sdp) {
    if (auto why = fields_refusal(sender_id, recipient_id, type, sdp))
        throw CryptoError("cannot sign the call description: " + *why);
    return b64(sign(identity_ed25519_private, signed_bytes(sender_id, recipient_id, type, sdp)));
}

CallSignatureCheck verify_call_description(const Bytes& identity_ed25519_public,
                                           std::string_view sender_id,
                                           std::string_view recipient_id, std::string_view type,
                                           std::string_view sdp, std::string_view signature_b64) {
    if (identity_ed25519_public.size() != KEY_BYTES ||
        fields_refusal(sender_id, recipient_id, type, sdp))
        return CallSignatureCheck::Malformed;
    const auto sig = decode_signature(signature_b64);
    if (!sig)
        return CallSignatureCheck::Malformed;
    // The IDs must stand in the signer's order: a description signed from A to B does not verify
    // as one from B to A, nor an "offer" as an "answer".
    const Bytes message = signed_bytes(sender_id, recipient_id, type, sdp);
    return verify(identity_ed25519_public, message, *sig) ? CallSignatureCheck::Valid
                                                          : CallSignatureCheck::Invalid;
}

} // namespace vesparo
