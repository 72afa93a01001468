#pragma once
// What became of a text the user sent.
#include <string>

namespace vesparo {

enum class DeliveryState {
    Pending, // in the outbox, waiting for the link or the relay's answer
    Sent,    // the relay stored it
    Failed,  // the relay refused it; `reason` says why, a retry may cure it
};

// A text of the user's own, shown as soon as it is in the outbox.
struct OutgoingText {
    std::string id; // stable across restarts; the envelope ID once encrypted
    std::string peer;
    std::string text;
    DeliveryState state = DeliveryState::Pending;
    std::string reason;
    std::string group_id = {}; // a group text's copy for `peer`; empty for a one-to-one text
};

struct DeliveryUpdate {
    std::string id;
    std::string peer;
    DeliveryState state = DeliveryState::Pending;
    std::string reason;        // Failed only
    std::string group_id = {}; // as in OutgoingText
};

} // namespace vesparo
