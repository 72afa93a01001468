#pragma once
// The session's TURN credentials as the call manager takes them. Header-only, for
// the windows and the headless client, which see both the wire messages and the
// call engine (the engine itself knows nothing of the wire).
#include <optional>
#include <string>
#include <vector>

#include "ice_servers.h"
#include "turn_messages.h"

namespace vesparo {

inline std::vector<TurnServer> turn_servers_of(const std::optional<TurnCredentials>& credentials) {
    std::vector<TurnServer> out;
    if (credentials) {
        for (const std::string& url : credentials->urls) {
            out.push_back({url, credentials->username, credentials->credential});
        }
    }
    return out;
}

} // namespace vesparo
