#pragma once
// Signed call set-up: the caller signs its session description (offer or answer)
// with its Ed25519 identity key, so the callee can tell that the media keys in it
// (its a=fingerprint line) come from the peer whose identity it pinned, not from
// the relay.
//
// Signed bytes: "vesparo-call-v1" 0x00 UTF-8(sender ID) 0x00 UTF-8(recipient ID)
// 0x00 UTF-8(type) 0x00 UTF-8(sdp). Names and type may hold no zero byte, so the
// fields cannot shift into one another; the signature is Base64 (standard
// alphabet, padded), like the other signatures in key bundles.
#include <cstddef>
#include <string>
#include <string_view>

#include "sodium_wrapper.h"

namespace vesparo {

inline constexpr std::string_view CALL_SIGNATURE_CONTEXT = "vesparo-call-v1";
// The relay accepts user IDs up to this length in any request.
inline constexpr size_t MAX_CALL_USER_ID_BYTES = 256;
// Description types are short words ("offer", "answer").
inline constexpr size_t MAX_CALL_TYPE_BYTES = 32;
// A description travels in one relay frame of at most 256 KiB.
inline constexpr size_t MAX_CALL_SDP_BYTES = 256 * 1024;

enum class CallSignatureCheck {
    Valid,     // made by the holder of the identity key over exactly these fields
    Invalid,   // well-formed, but not a signature over these fields by this key
    Malformed, // bad Base64, wrong signature or key length, or fields out of bounds
};

// Base64 signature over the fields. `identity_ed25519_private` is the 32-byte seed
// kept in the vault as "identity_ed25519_private". Throws CryptoError for a seed of
// another length, an empty or over-long field, a zero byte in an ID or the type,
// or an ID or type that is not UTF-8.
std::string sign_call_description(const Bytes& identity_ed25519_private, std::string_view sender_id,
                                  std::string_view recipient_id, std::string_view type,
                                  std::string_view sdp);

// `identity_ed25519_public` is the peer's pinned key ("identity_ed25519_pubkey",
// decoded). Only the canonical Base64 of 64 bytes is accepted as a signature.
// Never throws for hostile input.
CallSignatureCheck verify_call_description(const Bytes& identity_ed25519_public,
                                           std::string_view sender_id,
                                           std::string_view recipient_id, std::string_view type,
                                           std::string_view sdp, std::string_view signature_b64);

} // namespace vesparo
