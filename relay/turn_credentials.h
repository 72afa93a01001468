#pragma once
// TURN credentials in coturn's shared-secret scheme (--use-auth-secret): the
// username is "<unix expiry time>:<user>", the credential the Base64 of
// HMAC-SHA1(secret, username). The TURN server checks both without a database.
#include <cstdint>
#include <string>
#include <vector>

#include "turn_messages.h"

namespace vesparo {

// How long a credential stays valid. coturn checks the expiry again on every
// allocation refresh, so a call must not outlive the credential it started
// with: half a day covers any call, and a leaked one stops working the same day.
// Clients ask again before it runs out.
inline constexpr int64_t TURN_CREDENTIAL_TTL_SECONDS = 12 * 3600;
// Largest secret file read at start-up.
inline constexpr size_t MAX_TURN_SECRET_BYTES = 4096;

struct TurnConfig {
    std::vector<std::string> urls; // empty: no TURN server is offered
    std::string secret;            // shared with the TURN server
    bool enabled() const { return !urls.empty(); }
};

// The secret in `path`, without trailing white space. Throws Error when the file
// cannot be read, is not a regular file, is readable by everyone, is larger than
// MAX_TURN_SECRET_BYTES or holds nothing.
std::string read_turn_secret(const std::string& path);

// The username part for `user_id`: the ID itself when it is short plain ASCII,
// else a hash of it (TURN usernames are bounded and go into URIs).
std::string turn_user_name(const std::string& user_id);

// Credentials for `user_id`, valid until now_unix + TURN_CREDENTIAL_TTL_SECONDS;
// no urls when TURN is not configured.
TurnCredentials issue_turn_credentials(const TurnConfig& config, const std::string& user_id,
                                       int64_t now_unix);

} // namespace vesparo
