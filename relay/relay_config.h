#pragma once
// Command-line settings of the relay. Every limit has a named default here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "relay_limits.h"
#include "relay_store.h"
#include "turn_credentials.h"

namespace vesparo {

inline constexpr uint16_t DEFAULT_PORT = 8765;

struct RelayConfig {
    std::string host = "127.0.0.1";
    uint16_t port = DEFAULT_PORT;
    std::string cert_file; // both empty: plain ws
    std::string key_file;
    std::string db_file = "vesparo-relay.db";
    int64_t max_frame_bytes = DEFAULT_MAX_FRAME_BYTES;
    int64_t max_queued_per_recipient = DEFAULT_MAX_QUEUED_PER_RECIPIENT;
    double max_requests_per_second = DEFAULT_MAX_REQUESTS_PER_SECOND;
    double auth_timeout_seconds = DEFAULT_AUTH_TIMEOUT_SECONDS;
    int64_t max_queued_per_sender = DEFAULT_MAX_QUEUED_PER_SENDER;
    double queue_expiry_days = DEFAULT_QUEUE_EXPIRY_DAYS;
    double handshake_timeout_seconds = DEFAULT_HANDSHAKE_TIMEOUT_SECONDS;
    int64_t max_connections = DEFAULT_MAX_CONNECTIONS;
    int64_t max_connections_per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
    int64_t max_unsent_bytes = DEFAULT_MAX_UNSENT_BYTES;
    double max_registrations_per_address = DEFAULT_MAX_REGISTRATIONS_PER_ADDRESS;
    int64_t max_bundle_fetches = DEFAULT_MAX_BUNDLE_FETCHES;
    double bundle_fetch_window_seconds = DEFAULT_BUNDLE_FETCH_WINDOW_SECONDS;
    SyncMode sync = SyncMode::Full;
    bool echo = false;
    // --metrics HOST:PORT; no endpoint while the host is empty.
    std::string metrics_host;
    uint16_t metrics_port = 0;
    // TURN servers handed to signed-in clients (--turn-url, --turn-secret-file).
    TurnConfig turn;

    bool tls() const { return !cert_file.empty(); }
};

// Thrown for unusable command lines; the message says what is wrong.
class UsageError : public Error {
public:
    using Error::Error;
};

// The arguments with --config FILE's options put in front of the command line's,
// which win where both give one.
std::vector<std::string> with_config_file(const std::vector<std::string>& args);

// Returns absent (after printing the help text) when --help was asked for.
std::optional<RelayConfig> parse_relay_args(const std::vector<std::string>& args);

// The port from the relay's "listening on HOST:PORT" log line in `out`; 0 until it has
// appeared. Tools that start the relay with port 0 learn the port it took this way.
int listening_port(const std::string& out);

} // namespace vesparo
