/*
 * Gives network tests two loopback endpoints on ports the system picks: a WebSocket server that
 * records text frames and sends on demand, and a TCP proxy that forwards bytes until it is frozen.
 * Both work through Qt signals, so an event loop has to run before a connection is accepted or
 * data moves. The server sends to the newest entry in peers_, so a client must have been accepted
 * before a test sends. Each destructor cuts signal connections before the sockets go, because the
 * lambdas use the object being destroyed.
 */
#include "test_relay_server.h"

#include <stdexcept>

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>

namespace vesparo::test {

namespace {

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

} // namespace

TestRelayServer::TestRelayServer(const QString& cert_file, const QString& key_file) {
    // The certificate path alone picks the mode: when it is empty, key_file is not read.
    const bool secure = !cert_file.isEmpty();
    server_ = std::make_unique<QWebSocketServer>(
        "test-relay", secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode);
    if (secure) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificate(QSslCertificate(read_file(cert_file), QSsl::Pem));
        config.setPrivateKey(QSslKey(read_file(key_file), QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
        server_->setSslConfiguration(config);
    }
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; port()
    // reports the one chosen.
    if (!server_->listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("test relay cannot listen: " +
                                 server_->errorString().toStdString());
    // Plain signal handling: accepting through a coroutine wrapper is unsafe here.
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this] {
        while (QWebSocket* peer = server_->nextPendingConnection()) {
            ++connections_;
            // Peers are not taken out when they disconnect, so has_peer() stays true after a
            // client leaves and sends go to the latest connection, open or not.
            peers_.push_back(peer);
            QObject::connect(peer, &QWebSocket::textMessageReceived, server_.get(),
                             [this](const QString& text) {
                                 // Recorded before the callback runs, so on_text already finds the
                                 // frame in frames().
                                 frames_.push_back(text.toStdString());
                                 if (on_text)
                                     on_text(text);
                             });
        }
    });
}

TestRelayServer::~TestRelayServer() {
    for (QWebSocket* peer : peers_) {
        // abort() can emit signals, so the link to server_ is cut first. Deleting the peer also
        // removes it from its Qt parent, which keeps the server from deleting it a second time.
        QObject::disconnect(peer, nullptr, server_.get(), nullptr);
        peer->abort();
        delete peer;
    }
    server_->close();
}

std::string TestRelayServer::url() const {
    const bool secure = server_->secureMode() == QWebSocketServer::SecureMode;
    return std::string(secure ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

void TestRelayServer::send_text(const QString& text) {
    if (peers_.empty())
        throw std::runtime_error("no client connected to the test relay");
    peers_.back()->sendTextMessage(text);
}

void TestRelayServer::send_binary(const QByteArray& data) {
    if (peers_.empty())
        throw std::runtime_error("no client connected to the test relay");
    peers_.back()->sendBinaryMessage(data);
}

void TestRelayServer::close_peer() {
    if (!peers_.empty())
        peers_.back()->close();
}

FreezingProxy::FreezingProxy(quint16 backend_port) : backend_port_(backend_port) {
    if (!server_.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("proxy cannot listen");
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            // The backend socket is a child of the client socket, so the client's deleteLater
            // below frees both.
            auto* backend = new QTcpSocket(client);
            QObject::connect(client, &QTcpSocket::readyRead, client,
                             [this, client, backend] { pipe(client, backend); });
            QObject::connect(backend, &QTcpSocket::readyRead, client,
                             [this, client, backend] { pipe(backend, client); });
            // Bytes that arrived before the backend was up are still in the client's buffer, and
            // readyRead may not fire again for them, so this flushes them.
            QObject::connect(backend, &QTcpSocket::connected, client,
                             [this, client, backend] { pipe(client, backend); });
            // A close is passed on even while frozen; freezing affects bytes only.
            QObject::connect(backend, &QTcpSocket::disconnected, client,
                             [client] { client->disconnectFromHost(); });
            QObject::connect(client, &QTcpSocket::disconnected, client, [client, backend] {
                backend->disconnectFromHost();
                client->deleteLater();
            });
            backend->connectToHost(QHostAddress::LocalHost, backend_port_);
        }
    });
}

FreezingProxy::~FreezingProxy() {
    // Sockets signal while they are torn down; the pipes must not react.
    for (QTcpSocket* s : server_.findChildren<QTcpSocket*>())
        QObject::disconnect(s, nullptr, nullptr, nullptr);
    server_.close();
}

void FreezingProxy::pipe(QTcpSocket* from, QTcpSocket* to) {
    // Draining the sender keeps its connection flowing, so it sees silence and not a stalled
    // socket. Bytes still waiting for the backend are dropped too.
    if (frozen_) {
        from->readAll();
        return;
    }
    if (to->state() != QAbstractSocket::ConnectedState)
        return; // kept in from's buffer until the other side is up
    to->write(from->readAll());
}

} // namespace vesparo::test
