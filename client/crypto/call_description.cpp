/*
 * Turns a call's session description into signalling JSON and back, and decides how far an
 * arriving one can be trusted. read_call_payload checks size and shape; whether the content is
 * believed is left to judge_call_description, which weighs it against what is known of the sender
 * and hands signed descriptions to verify_call_description. An absent sig links the two steps: it
 * marks an unsigned payload, as distinct from one with a bad signature.
 */
#include "call_description.h"

#include "bounded_json.h"
#include "call_signature.h"
#include "error.h"

namespace vesparo {

namespace {

const std::string& string_member(const nlohmann::ordered_json& j, const char* name) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        throw Error(std::string("invalid signalling payload: \"") + name + "\" is not a string");
    return it->get_ref<const std::string&>();
}

} // namespace

std::string write_call_payload(const CallDescriptionPayload& payload) {
    nlohmann::ordered_json j;
    j["sdp"] = payload.sdp;
    j["type"] = payload.type;
    if (payload.sig)
        j["sig"] = *payload.sig;
    return j.dump();
}

CallDescriptionPayload read_call_payload(std::string_view text) {
    if (text.size() > MAX_CALL_PAYLOAD_BYTES)
        throw Error("invalid signalling payload: over " + std::to_string(MAX_CALL_PAYLOAD_BYTES) +
                    " bytes");
    nlohmann::ordered_json j;
    try {
        j = parse_bounded_json(text);
    } catch (const JsonInputError& e) {
        throw Error(std::string("invalid signalling payload: ") + e.what());
    }
    if (!j.is_object())
        throw Error("invalid signalling payload: not a JSON object");
    CallDescriptionPayload out{string_member(j, "sdp"), string_member(j, "type"), std::nullopt};
    // Were {"sig": 5} read as absent, a peer without earlier signed calls would get Unverified; as
    // a present but unusable signature it leads to Refused.
    if (const auto it = j.find("sig"); it != j.end())
        out.sig = it->is_string() ? it->get<std::string>() : std::string();
    return out;
}

CallTrust judge_call_description(const CallPeerTrust& peer, std::string_view sender_id,
                                 std::string_view recipient_id, std::string_view expected_type,
                                 const CallDescriptionPayload& payload) {
    // A correctly signed answer that arrives in an offer frame stops here.
    if (payload.type != expected_type)
        return CallTrust::Refused;
    // Once signs_calls is set, a description stripped of its signature in transit cannot pass as
    // one from a peer that does not sign.
    if (!payload.sig)
        return peer.signs_calls ? CallTrust::Refused : CallTrust::Unverified;
    if (!peer.pinned_ed25519)
        return CallTrust::Refused;
    const CallSignatureCheck check = verify_call_description(
        *peer.pinned_ed25519, sender_id, recipient_id, payload.type, payload.sdp, *payload.sig);
    return check == CallSignatureCheck::Valid ? CallTrust::Verified : CallTrust::Refused;
}

} // namespace vesparo
