#pragma once
// What the session tells its user about a peer's identity keys: the safety
// number to compare, the verified mark, and a send refused because the peer's
// keys changed after the user verified them.
#include <string>

#include "error.h"

namespace vesparo {

// The reason of a "no safety number yet" answer: no keys pinned for the peer.
inline constexpr char NO_SAFETY_NUMBER_YET[] = "no safety number yet";

// "PEER's safety number has changed." (the lasting note in the history)
std::string safety_number_changed_note(const std::string& peer);
// "PEER's safety number has changed. Compare it again before you send."
std::string safety_number_changed_message(const std::string& peer);

// A send to a verified peer whose identity keys changed: nothing was queued or
// sent. Sending resumes once the user accepts the new safety number.
class SafetyNumberChangedError : public Error {
public:
    explicit SafetyNumberChangedError(std::string peer)
        : Error(safety_number_changed_message(peer)), peer_(std::move(peer)) {}
    const std::string& peer() const { return peer_; }

private:
    std::string peer_;
};

// The safety number of a conversation, from our identity and the peer's pinned keys.
struct ConversationSafety {
    std::string digits;    // 60 digits
    std::string formatted; // 12 groups of 5 digits, space separated
    bool verified = false;
    // Other keys were seen after the user verified the pinned ones: sending is
    // blocked until accept_safety_number or verify_safety_number, and `digits`
    // is the number of the new keys (the one to compare).
    bool change_pending = false;
};

// The form the relay stores a user ID in (NFC), which safety numbers hash.
std::string stored_user_id_form(const std::string& user_id);

} // namespace vesparo
