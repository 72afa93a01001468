#pragma once
// RelayClient owns one WebSocket connection to the relay server: TLS trust,
// "hello", a listener that hands every incoming message to the handler
// registered for its type, and one send operation per client message. It
// connects once; whoever owns it makes a new one to reconnect, told by
// on_link_end that the old link is gone.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include "messages.h"

namespace vesparo {

class RelayLink;

inline constexpr std::chrono::milliseconds PING_INTERVAL{20000};
inline constexpr std::chrono::milliseconds PING_TIMEOUT{20000};
// Opening handshake (TCP, TLS and HTTP upgrade) must finish within this.
inline constexpr std::chrono::milliseconds OPEN_TIMEOUT{10000};
// Larger incoming messages close the connection.
inline constexpr qint64 MAX_MESSAGE_BYTES = 1 << 20;

// Timings of one client; tests shorten them, the program uses the defaults.
struct RelayClientOptions {
    std::chrono::milliseconds ping_interval = PING_INTERVAL;
    std::chrono::milliseconds pong_timeout = PING_TIMEOUT;
    std::chrono::milliseconds open_timeout = OPEN_TIMEOUT;
};

// Receives the parsed message, which stays alive until the handler finishes.
using RelayHandler = std::function<QCoro::Task<>(const Json&)>;
// Told why an open link ended, in words fit for the user.
using LinkEndHandler = std::function<void(const std::string& reason)>;

// connect() could not open the link; reason() says why, without the URL.
class ConnectError : public Error {
public:
    ConnectError(const std::string& url, std::string reason);
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

class RelayClient {
public:
    // Does no input or output.
    RelayClient(std::string url, std::string user_id, RelayClientOptions options = {});
    // Aborts the connection; a running listener stops at its next frame.
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    const std::string& url() const { return url_; }
    const std::string& user_id() const { return user_id_; }

    // on(type)(handler) stores the handler under type, replacing any earlier
    // one, and returns it. Looked up again for every frame.
    std::function<RelayHandler(RelayHandler)> on(std::string type);
    // The handler stored under type (empty when none).
    RelayHandler handler(const std::string& type) const;

    // Called once when a link that connect() opened has ended (closed by the
    // relay, a socket error, or no pong in time), after the listener has
    // handled every frame that came before the end. Never called after the
    // client is destroyed; the handler may destroy the client.
    void on_link_end(LinkEndHandler handler);

    // Opens the connection, sends "hello" and starts the listener without
    // waiting for it. Throws ConnectError when the connection cannot be opened.
    QCoro::Task<> connect(bool is_anonymous = false);

    // True from the end of connect until the link is lost.
    bool is_connected() const;

    // Each writes one frame and completes once the connection has taken it;
    // each throws Error when there is no open connection.
    QCoro::Task<> register_device(Json public_registration);
    QCoro::Task<> fetch_prekey_bundle(std::string target_user_id);
    QCoro::Task<> send_envelope(Json envelope);
    QCoro::Task<> ack(std::string envelope_id);
    QCoro::Task<> send_signal(std::string kind, std::string to_user, std::string payload);
    QCoro::Task<> search_users(std::string query);
    QCoro::Task<> add_contact(std::string contact_id);
    QCoro::Task<> remove_contact(std::string contact_id);
    QCoro::Task<> list_contacts();
    QCoro::Task<> update_profile(std::optional<std::string> bio = std::nullopt,
                                 std::optional<std::string> avatar_id = std::nullopt);
    QCoro::Task<> get_profile();
    QCoro::Task<> create_group(std::string name);
    QCoro::Task<> join_group(std::string invite_token);
    QCoro::Task<> list_groups();
    QCoro::Task<> leave_group(std::string group_id);
    // The answer to an "auth_challenge" (see relay_auth.h for the signature).
    QCoro::Task<> send_auth_response(Bytes signature);
    QCoro::Task<> ask_turn_credentials();

private:
    QCoro::Task<> send(Json message);

    std::string url_;
    std::string user_id_;
    std::shared_ptr<RelayLink> link_;
};

} // namespace vesparo
