#pragma once
// The relay's sockets: accepts TCP connections itself (so none waits in a
// pending queue), runs TLS and the WebSocket upgrade under one time limit, and
// feeds frames to RelayCore, which does all request handling.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "relay_admission.h"
#include "relay_config.h"
#include "relay_core.h"
#include "relay_metrics.h"
#include "relay_store.h"

namespace vesparo {

// With --echo, frames starting with this are sent straight back (benchmark floor).
inline constexpr char ECHO_PREFIX[] = R"({"type":"echo")";

// Hands every accepted socket descriptor to a callback at once, so the listen
// backlog never fills with connections that are still in their handshake.
class SocketListener : public QTcpServer {
public:
    std::function<void(qintptr)> on_incoming;

protected:
    void incomingConnection(qintptr fd) override { on_incoming(fd); }
};

class RelayServer : public QObject {
public:
    RelayServer(const RelayConfig& config, RelayStore* store);
    ~RelayServer() override;

    // Starts listening; throws Error when the address or the TLS files are unusable.
    void start();
    uint16_t port() const;
    // The metrics endpoint's port; 0 without one.
    uint16_t metrics_port() const { return metrics_ ? metrics_->port() : 0; }
    // Commits and sends what is pending, then closes every connection.
    void shutdown();

private:
    // A TCP connection before its WebSocket exists.
    struct Handshake {
        std::string address;
        QPointer<QTcpSocket> sock;
        bool handed_over = false; // the WebSocket upgrader owns the socket now
        QElapsedTimer since;
        std::unique_ptr<QTimer> limit;
    };
    // An open WebSocket.
    struct Link {
        QPointer<QWebSocket> ws;
        QPointer<QTcpSocket> sock; // under ws; its TLS layer keeps its own output buffer
        std::string address;
        bool spoke = false; // the first frame has arrived
        QElapsedTimer opened;
        std::unique_ptr<QTimer> timer; // first frame, then authentication
    };

    // relay_accept.cpp
    void on_incoming(qintptr fd);
    void hand_over(const std::string& key);
    void drop_handshake(const std::string& key, const std::string& why);
    void on_websocket();
    void open_link(QWebSocket* ws, const Handshake& h);
    void on_link_timer(uint64_t id);

    // relay_server.cpp
    void on_text(uint64_t id, const QString& text);
    void on_binary(uint64_t id);
    void on_disconnected(uint64_t id);
    void schedule_flush();
    void flush();
    // Other nodes' word, read when their socket wakes us and after every flush (a
    // query's reply may have carried it in).
    void poll_nodes();
    std::string render_metrics();
    // The socket the frame went to, while it stays open.
    QWebSocket* write(const OutFrame& f);
    static qint64 unsent_bytes(const Link& link);

    RelayConfig config_;
    RelayStore* store_;
    RelayCore core_;
    std::unique_ptr<QSocketNotifier> node_notifier_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    Admission admission_;
    std::optional<QSslConfiguration> tls_;
    std::unique_ptr<SocketListener> listener_;
    std::unique_ptr<QWebSocketServer> upgrader_;
    std::unordered_map<std::string, Handshake> handshakes_; // by "address:port"
    std::unordered_map<uint64_t, Link> links_;
    QTimer expiry_timer_;
    bool flush_scheduled_ = false;
};

} // namespace vesparo
