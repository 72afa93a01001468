#pragma once
// "turn_credentials", the one wire message the relay builds from the client's
// message code: its own headers define records of the same names as messages.h,
// so it includes only this part (messages.h includes it for the client).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesparo {

// TURN servers for calls with time-limited credentials (coturn's shared-secret
// scheme: the relay signs "<expiry>:<user>" with the secret it shares with the
// TURN server). No urls: the relay offers no TURN server.
struct TurnCredentials {
    std::vector<std::string> urls; // "turn:HOST:PORT" or "turns:...", optional "?transport="
    std::string username;
    std::string credential;
    int64_t ttl_seconds = 0;
    bool operator==(const TurnCredentials&) const = default;
};
inline constexpr size_t MAX_TURN_URLS = 8;
inline constexpr size_t MAX_TURN_URL_BYTES = 256;
// Usernames hold the expiry and a user ID; credentials are Base64 of a MAC.
inline constexpr size_t MAX_TURN_USERNAME_BYTES = 512;
inline constexpr size_t MAX_TURN_CREDENTIAL_BYTES = 256;
inline constexpr int64_t MAX_TURN_TTL_SECONDS = 7 * 24 * 3600;
// A "turn:" or "turns:" URL of printable ASCII without spaces, within the bound.
bool is_turn_url(std::string_view url);

nlohmann::ordered_json make_turn_credentials_request();
// "turn_credentials": urls, username, credential, ttl, all bounded. Empty urls
// (the relay has no TURN server) need nothing else to be set.
TurnCredentials read_turn_credentials(const nlohmann::ordered_json& message);
// The relay's answer; checked against the same bounds (throws Error).
nlohmann::ordered_json make_turn_credentials(const TurnCredentials& credentials);

} // namespace vesparo
