#pragma once
// Builders of the relay's reply frames that more than one place sends. Clients that
// follow the base protocol ignore the frame types and members this relay adds.
#include <optional>
#include <string>

#include "request_fields.h"

namespace vesparo {

// "envelope_id" names the send_message that was refused, so the sender knows which text.
inline ojson error_frame(const std::string& reason,
                         const std::optional<std::string>& envelope_id = std::nullopt) {
    ojson f{{"type", "error"}, {"reason", reason}};
    if (envelope_id)
        f["envelope_id"] = *envelope_id;
    return f;
}

// The envelope is stored (the frame leaves only after the commit).
inline ojson sent_frame(const std::string& envelope_id) {
    return ojson{{"type", "sent"}, {"envelope_id", envelope_id}};
}

// The hello named a user ID that may be registered: unknown here, or an anonymous
// one nobody is using. `user_id` is the ID as the hello wrote it.
inline ojson not_registered_frame(const std::string& user_id) {
    return ojson{{"type", "not_registered"}, {"user_id", user_id}};
}

} // namespace vesparo
