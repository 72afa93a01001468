#pragma once
// The signalling payload of a call offer or answer and the verdict on one that
// arrived. Payload: {"sdp": ..., "type": ..., "sig": ...} in that order; "sig"
// (see call_signature.h) is left out by peers that do not sign, and peers that do
// not know it read "sdp" and "type" and ignore it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sodium_wrapper.h"

namespace vesparo {

struct CallDescriptionPayload {
    std::string sdp;
    std::string type;
    // Absent: unsigned. A "sig" member that is not a string reads as "", which
    // never verifies.
    std::optional<std::string> sig;
};

// A signalling payload travels in one relay frame of at most 256 KiB.
inline constexpr size_t MAX_CALL_PAYLOAD_BYTES = 256 * 1024;

std::string write_call_payload(const CallDescriptionPayload& payload);
// Throws Error for anything but a JSON object (bounded size and nesting) with
// string members "sdp" and "type"; other members are ignored.
CallDescriptionPayload read_call_payload(std::string_view text);

enum class CallTrust {
    Verified,   // signed by the peer's pinned identity key
    Unverified, // unsigned, from a peer that has never signed a call
    Refused,    // bad signature, no key to check it with, or unsigned after signed ones
};

// What the receiver knows of the sender.
struct CallPeerTrust {
    std::optional<Bytes> pinned_ed25519; // the pinned identity key, if any
    bool signs_calls = false;            // a call of the peer's was verified before
};

// The verdict on a description `sender_id` sent to `recipient_id` in a frame of
// `expected_type` ("offer" or "answer"); a description of another type is refused.
CallTrust judge_call_description(const CallPeerTrust& peer, std::string_view sender_id,
                                 std::string_view recipient_id, std::string_view expected_type,
                                 const CallDescriptionPayload& payload);

} // namespace vesparo
