// Admission of new connections: caps, TLS and the WebSocket upgrade under one
// time limit that also covers the first frame.
#include <QSslSocket>

#include <iostream>

#include "relay_server.h"

namespace vesparo {

namespace {

// The key of handshakes_. on_websocket() receives a QWebSocket rather than the socket accepted
// earlier, and finds the entry by peer address and port, so both places must build the text here.
std::string key_of(const QHostAddress& addr, quint16 port) {
    return addr.toString().toStdString() + ":" + std::to_string(port);
}

// Cuts to whole milliseconds: 2.5 seconds give 2500, and anything below 0.001 gives 0.
int handshake_ms(const RelayConfig& cfg) {
    return static_cast<int>(cfg.handshake_timeout_seconds * 1000);
}

int auth_ms(const RelayConfig& cfg) {
    return static_cast<int>(cfg.auth_timeout_seconds * 1000);
}

} // namespace

// The order matters: the descriptor is adopted first because the peer address comes from it, then
// the connection is counted, and the entry with its timer exists before TLS or the upgrade starts,
// so that each later outcome finds something to act on.
void RelayServer::on_incoming(qintptr fd) {
    QTcpSocket* sock = tls_ ? new QSslSocket : new QTcpSocket;
    if (!sock->setSocketDescriptor(fd)) {
        delete sock;
        return;
    }
    const std::string address = sock->peerAddress().toString().toStdString();
    const std::string key = key_of(sock->peerAddress(), sock->peerPort());
    // From a successful admit() on, the connection holds a place in the counts; drop_handshake()
    // gives it back. The exits up to here hold none and only delete the socket.
    if (auto why = admission_.admit(address)) {
        std::cout << "[relay] refused " << key << ": " << *why << std::endl;
        sock->abort();
        delete sock;
        return;
    }
    Handshake& h = handshakes_[key];
    h.address = address;
    h.sock = sock;
    h.since.start();
    h.limit = std::make_unique<QTimer>();
    h.limit->setSingleShot(true);
    connect(h.limit.get(), &QTimer::timeout, this,
            [this, key] { drop_handshake(key, "handshake timed out"); });
    h.limit->start(handshake_ms(config_));
    // Without this, a peer that leaves early would keep its place until the time limit fires.
    connect(sock, &QTcpSocket::disconnected, this,
            [this, key] { drop_handshake(key, "closed during the handshake"); });
    if (!tls_) {
        hand_over(key);
        return;
    }
    auto* ssl = static_cast<QSslSocket*>(sock);
    ssl->setSslConfiguration(*tls_);
    // Both handlers are connected before startServerEncryption(), so neither outcome can be
    // missed.
    connect(ssl, &QSslSocket::encrypted, this, [this, key] { hand_over(key); });
    connect(ssl, &QSslSocket::errorOccurred, this, [this, key](QAbstractSocket::SocketError) {
        drop_handshake(key, "TLS handshake failed");
    });
    ssl->startServerEncryption();
}

void RelayServer::hand_over(const std::string& key) {
    auto it = handshakes_.find(key);
    if (it == handshakes_.end() || !it->second.sock || it->second.handed_over)
        return;
    // Makes a second call do nothing, and tells drop_handshake() that the socket is no longer its
    // to delete.
    it->second.handed_over = true;
    upgrader_->handleConnection(it->second.sock);
}

void RelayServer::drop_handshake(const std::string& key, const std::string& why) {
    auto it = handshakes_.find(key);
    if (it == handshakes_.end())
        return;
    // Taking the entry out first means that a timeout, an error and a disconnect of the same
    // socket release its place once: whichever comes later finds no entry.
    Handshake h = std::move(it->second);
    handshakes_.erase(it);
    admission_.release(h.address);
    std::cout << "[relay] dropped " << key << ": " << why << std::endl;
    if (!h.sock)
        return;
    // abort() can emit disconnected, which would otherwise call back into this method.
    QObject::disconnect(h.sock, nullptr, this, nullptr);
    h.sock->abort();
    // Once handed over, the upgrader deletes the socket when it disconnects.
    if (!h.handed_over)
        h.sock->deleteLater();
}

void RelayServer::on_websocket() {
    while (upgrader_->hasPendingConnections()) {
        QWebSocket* ws = upgrader_->nextPendingConnection();
        if (!ws)
            break;
        auto it = handshakes_.find(key_of(ws->peerAddress(), ws->peerPort()));
        if (it == handshakes_.end()) {
            ws->abort(); // its handshake was already dropped
            ws->deleteLater();
            continue;
        }
        // The handshake timer moves along and ends with h, after open_link() has started the
        // link's own. The place in admission_ is kept, as the connection goes on.
        Handshake h = std::move(it->second);
        handshakes_.erase(it);
        if (h.sock)
            QObject::disconnect(h.sock, nullptr, this, nullptr);
        open_link(ws, h);
    }
}

void RelayServer::open_link(QWebSocket* ws, const Handshake& h) {
    const uint64_t id = core_.open_connection(h.address);
    const qint64 elapsed_ms = h.since.elapsed();
    Link& link = links_[id];
    link.ws = ws;
    link.sock = h.sock;
    link.address = h.address;
    ws->setMaxAllowedIncomingFrameSize(static_cast<quint64>(config_.max_frame_bytes));
    ws->setMaxAllowedIncomingMessageSize(static_cast<quint64>(config_.max_frame_bytes));
    // The handlers capture the id rather than the Link, so they hold no reference into links_.
    connect(ws, &QWebSocket::textMessageReceived, this,
            [this, id](const QString& t) { on_text(id, t); });
    connect(ws, &QWebSocket::binaryMessageReceived, this,
            [this, id](const QByteArray&) { on_binary(id); });
    connect(ws, &QWebSocket::disconnected, this, [this, id] { on_disconnected(id); });
    link.timer = std::make_unique<QTimer>();
    link.timer->setSingleShot(true);
    link.timer->setTimerType(Qt::PreciseTimer);
    connect(link.timer.get(), &QTimer::timeout, this, [this, id] { on_link_timer(id); });
    link.opened.start();
    // What is left of the handshake limit is the time for the first frame.
    const int first_frame_ms =
        std::max<int>(1, handshake_ms(config_) - static_cast<int>(elapsed_ms));
    // With a 10-second handshake limit, a 30-second authentication limit and 4 seconds used, the
    // first wait is 6 seconds. If nothing is left, the lower bound of 1 ms still lets expiry run
    // through on_link_timer().
    link.timer->start(std::min(first_frame_ms, auth_ms(config_)));
    std::cout << "[relay] #" << id << " connected from " << h.address << ":" << ws->peerPort()
              << std::endl;
}

// One timer serves two limits. If it fires 6 seconds after opening and the client has spoken, a
// 30-second authentication limit leaves 24 seconds, and it is started again for those. A silent
// client gets no second wait.
void RelayServer::on_link_timer(uint64_t id) {
    auto it = links_.find(id);
    if (it == links_.end())
        return;
    Link& link = it->second;
    const qint64 left = auth_ms(config_) - link.opened.elapsed();
    if (link.spoke && left > 0) {
        link.timer->start(static_cast<int>(left));
        return;
    }
    if (!link.spoke)
        std::cout << "[relay] #" << id << " no first frame in time" << std::endl;
    core_.on_auth_timeout(id);
    schedule_flush();
}

} // namespace vesparo
