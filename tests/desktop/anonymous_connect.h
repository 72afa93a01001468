#pragma once
// The test clients' sign-in: an anonymous session on the given relay, through
// the app's own connect sequence (no dialog).
#include <memory>
#include <string>

#include "connect_sequence.h"
#include "session.h"

namespace vesparo::test {

inline ConnectOutcome connect_anonymously(const std::string& user, const std::string& relay_url) {
    return run_connect_sequence(
        ConnectRequest{QString::fromStdString(user), std::nullopt, true, false},
        [relay_url](const std::string& user_id, bool anonymous) {
            GuiSessionOptions options;
            options.relay_url = relay_url;
            return std::make_unique<GuiSession>(user_id, anonymous, options);
        });
}

} // namespace vesparo::test
