/*
 * Answers one small HTTP GET per connection, then hangs up. Each accepted socket is wired to
 * delete itself on disconnect, to be examined whenever data arrives, and to be aborted when its
 * time runs out. A request is acted on only once its headers are complete, and the metrics text is
 * rendered afresh for each scrape, inside the read callback.
 */
#include "relay_metrics.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include "error.h"

namespace vesparo {

namespace {

constexpr qint64 MAX_REQUEST_BYTES = 4096;
constexpr int REQUEST_TIME_LIMIT_MS = 2000;

QByteArray response(const char* status, const std::string& body) {
    return QByteArray("HTTP/1.1 ") + status +
           "\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n"
           "Content-Length: " +
           QByteArray::number(static_cast<qlonglong>(body.size())) + "\r\n\r\n" +
           QByteArray::fromStdString(body);
}

} // namespace

MetricsEndpoint::MetricsEndpoint(std::function<std::string()> render) : render_(std::move(render)) {
    connect(&server_, &QTcpServer::newConnection, this, &MetricsEndpoint::on_connection);
}

void MetricsEndpoint::listen(const std::string& host, uint16_t port) {
    QHostAddress addr;
    // setAddress parses numeric addresses only, so this one name is mapped by hand to IPv4
    // loopback.
    if (host == "localhost")
        addr = QHostAddress(QHostAddress::LocalHost);
    else if (!addr.setAddress(QString::fromStdString(host)))
        throw Error("--metrics needs a numeric address or localhost, got '" + host + "'");
    if (!server_.listen(addr, port))
        throw Error("cannot listen for metrics on " + host + ":" + std::to_string(port) + ": " +
                    server_.errorString().toStdString());
}

void MetricsEndpoint::on_connection() {
    while (QTcpSocket* sock = server_.nextPendingConnection()) {
        connect(sock, &QTcpSocket::disconnected, sock, &QObject::deleteLater);
        connect(sock, &QTcpSocket::readyRead, this, [this, sock] { answer(sock); });
        // With the socket as context, the timer dies with it and cannot fire on a deleted socket.
        QTimer::singleShot(REQUEST_TIME_LIMIT_MS, sock, [sock] { sock->abort(); });
    }
}

void MetricsEndpoint::answer(QTcpSocket* sock) {
    if (sock->bytesAvailable() > MAX_REQUEST_BYTES) {
        sock->abort();
        return;
    }
    // Peeking leaves partial headers buffered, so the next readyRead sees the request from its
    // start.
    const QByteArray head = sock->peek(MAX_REQUEST_BYTES);
    if (!head.contains("\r\n\r\n"))
        return; // more to come, within the time limit
    sock->readAll();
    const QByteArray line = head.left(head.indexOf("\r\n"));
    // The trailing space ends the path: "/healthz" or "/health?x=1" gets 404.
    if (line.startsWith("GET /health "))
        sock->write(response("200 OK", "ok\n"));
    else if (line.startsWith("GET /metrics "))
        sock->write(response("200 OK", render_()));
    else
        sock->write(response("404 Not Found", "not found\n"));
    // Closes only after the pending response bytes are written.
    sock->disconnectFromHost();
}

} // namespace vesparo
