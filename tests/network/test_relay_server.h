#pragma once
// A scripted WebSocket server on 127.0.0.1 standing in for the relay: it records
// every text frame it receives, byte for byte, and sends what a test tells it to.
// FreezingProxy sits between client and server and can stop passing bytes, which
// makes the server look frozen (no pongs) without touching either end.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

namespace vesparo::test {

class TestRelayServer {
public:
    // wss with the given certificate and key; both empty: plain ws.
    TestRelayServer(const QString& cert_file = {}, const QString& key_file = {});
    ~TestRelayServer();

    quint16 port() const { return server_->serverPort(); }
    std::string url() const; // ws(s)://127.0.0.1:port

    const std::vector<std::string>& frames() const { return frames_; } // raw UTF-8 text
    int connections() const { return connections_; }
    bool has_peer() const { return !peers_.empty(); }

    void send_text(const QString& text);
    void send_binary(const QByteArray& data);
    void close_peer();

    // Called for every text frame after it is recorded.
    std::function<void(const QString&)> on_text;

private:
    std::unique_ptr<QWebSocketServer> server_;
    std::vector<QWebSocket*> peers_;
    std::vector<std::string> frames_;
    int connections_ = 0;
};

class FreezingProxy {
public:
    explicit FreezingProxy(quint16 backend_port);
    ~FreezingProxy();

    quint16 port() const { return server_.serverPort(); }
    // From now on bytes in either direction are read and dropped.
    void freeze() { frozen_ = true; }

private:
    void pipe(QTcpSocket* from, QTcpSocket* to);

    quint16 backend_port_;
    QTcpServer server_;
    bool frozen_ = false;
};

} // namespace vesparo::test
