#pragma once
// The relay: accepts WebSocket connections (TLS when a certificate is given),
// authenticates each one as a user and carries out its requests against the
// store. Single-threaded on the Qt event loop, so requests never interleave.
#include <QObject>
#include <QWebSocketServer>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay_config.h"
#include "relay_connection.h"
#include "relay_store.h"
#include "request_fields.h"

namespace vesparo {

// Requests held while an auth_response is outstanding.
inline constexpr size_t MAX_HELD_REQUESTS = 32;
// Refused over-limit requests in a row after which the connection is closed.
inline constexpr int MAX_REFUSED_IN_A_ROW = 100;
inline constexpr size_t MAX_USER_ID_BYTES = 256;
inline constexpr size_t MAX_ENVELOPE_ID_BYTES = 128;
inline constexpr size_t MAX_QUERY_BYTES = 256;
inline constexpr size_t MAX_BIO_BYTES = 4096;
inline constexpr size_t MAX_AVATAR_ID_BYTES = 128;
inline constexpr size_t MAX_GROUP_NAME_BYTES = 256;
inline constexpr size_t MAX_INVITE_TOKEN_BYTES = 128;
inline constexpr size_t INVITE_TOKEN_BYTES = 16;
inline constexpr size_t DEVICE_ID_BYTES = 16;
inline constexpr int SEARCH_RESULT_LIMIT = 50;
inline constexpr int HANDSHAKE_TIMEOUT_MS = 10000;
// With --echo, frames starting with this are sent straight back (benchmark floor).
inline constexpr char ECHO_PREFIX[] = R"({"type":"echo")";

class RelayServer : public QObject {
public:
    RelayServer(const RelayConfig& config, RelayStore* store);
    ~RelayServer() override;

    // Starts listening; throws Error when the address or the TLS files are unusable.
    void start();
    uint16_t port() const;
    // Commits and sends what is pending, then closes every connection.
    void shutdown();

private:
    struct OutFrame {
        uint64_t conn_id;
        std::string text;
        bool close_after;
    };

    void on_new_connection();
    void on_text(uint64_t id, const QString& text);
    void on_binary(uint64_t id);
    void on_disconnected(uint64_t id);
    void on_auth_timeout(uint64_t id);

    bool take_token(Connection& c, bool is_ack);
    double ack_rate() const;
    void handle_frame(Connection& c, const std::string& text);
    void dispatch(Connection& c, const std::string& type, const ojson& msg);

    void handle_hello(Connection& c, const ojson& msg);
    void handle_auth_response(Connection& c, const ojson& msg);
    void handle_register(Connection& c, const ojson& msg);
    void handle_fetch_bundle(Connection& c, const ojson& msg);
    void handle_send_message(Connection& c, const ojson& msg);
    void handle_ack(Connection& c, const ojson& msg);
    void handle_rtc(Connection& c, const std::string& type, const ojson& msg);
    void handle_search_users(Connection& c, const ojson& msg);
    void handle_add_contact(Connection& c, const ojson& msg);
    void handle_remove_contact(Connection& c, const ojson& msg);
    void handle_list_contacts(Connection& c);
    void handle_update_profile(Connection& c, const ojson& msg);
    void handle_create_group(Connection& c, const ojson& msg);
    void handle_join_group(Connection& c, const ojson& msg);
    void handle_list_groups(Connection& c);

    void authenticate(Connection& c);
    ojson group_json(const GroupRecord& g);
    ojson summary_json(const UserRecord& u, bool with_online);
    bool is_online(const std::string& user_id) const;

    // Every outgoing frame goes through the outbox, which is flushed only after the
    // batch's writes are committed: a reply never promises what a crash could undo.
    void send(Connection& c, const ojson& msg);
    void send_text(uint64_t conn_id, std::string text);
    void send_to_user(const std::string& user_id, const std::string& text);
    void send_error(Connection& c, const std::string& reason);
    void fail_and_close(Connection& c, const std::string& reason);
    void schedule_flush();
    void flush();

    void log(const Connection& c, const std::string& line) const;

    RelayConfig config_;
    RelayStore* store_;
    std::unique_ptr<QWebSocketServer> server_;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
    std::unordered_map<std::string, std::vector<uint64_t>> online_;
    std::vector<OutFrame> outbox_;
    bool flush_scheduled_ = false;
    uint64_t next_id_ = 1;
};

} // namespace vesparo
