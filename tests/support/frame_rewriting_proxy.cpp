/*
 * Puts a TLS WebSocket server between test clients and a relay and hands text frames across in
 * both directions. Each accepted client gets a heap-allocated Link that pairs it with an outgoing
 * socket, and both sockets' signals lead back to the proxy with that Link's pointer. Frames go
 * through the rewrite hook first; those for the relay then wait in the Link until its socket is
 * connected. Signal handlers use the server object as context, so teardown can cut exactly these
 * connections before it aborts the sockets.
 */
#include "frame_rewriting_proxy.h"

#include <algorithm>
#include <stdexcept>

#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QUrl>

namespace vesparo::test {

namespace {

// Throws on an unreadable file, since empty bytes would only give a null certificate or key and
// show up later as a failed handshake.
QByteArray read_file(const std::filesystem::path& path) {
    QFile f(QString::fromStdString(path.string()));
    if (!f.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return f.readAll();
}

QSslConfiguration server_tls(const std::filesystem::path& certs) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(read_file(certs / "server.pem"), QSsl::Pem));
    config.setPrivateKey(QSslKey(read_file(certs / "server.key"), QSsl::Ec, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates
    return config;
}

} // namespace

FrameRewritingProxy::FrameRewritingProxy(std::string relay_url, const std::filesystem::path& certs)
    : relay_url_(std::move(relay_url)), ca_file_(certs / "ca.pem"),
      server_(
          std::make_unique<QWebSocketServer>("relay-in-the-middle", QWebSocketServer::SecureMode)) {
    server_->setSslConfiguration(server_tls(certs));
    // Port 0 lets the system pick a free port, which url() reads back.
    if (!server_->listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("proxy cannot listen: " + server_->errorString().toStdString());
    }
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this] {
        while (QWebSocket* client = server_->nextPendingConnection()) {
            accept(client);
        }
    });
}

FrameRewritingProxy::~FrameRewritingProxy() {
    for (auto& link : links_) {
        // Disconnected before abort(), whose disconnected signal would otherwise run drop() and
        // erase from links_ during this loop.
        QObject::disconnect(link->client, nullptr, server_.get(), nullptr);
        QObject::disconnect(link->relay.get(), nullptr, server_.get(), nullptr);
        link->client->abort();
        link->relay->abort();
        delete link->client;
    }
    links_.clear();
    server_->close();
}

std::string FrameRewritingProxy::url() const {
    return "wss://127.0.0.1:" + std::to_string(server_->serverPort());
}

void FrameRewritingProxy::accept(QWebSocket* client) {
    auto owned = std::make_unique<Link>();
    Link* link = owned.get();
    link->client = client;
    link->relay = std::make_unique<QWebSocket>();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so the relay's certificate must chain to ca.pem.
    tls.setCaCertificates(QSslCertificate::fromData(read_file(ca_file_), QSsl::Pem));
    link->relay->setSslConfiguration(tls);
    // The handlers below keep the raw pointer; it stays valid when the vector grows because only
    // the unique_ptr moves.
    links_.push_back(std::move(owned));

    QObject::connect(client, &QWebSocket::textMessageReceived, server_.get(),
                     [this, link](const QString& frame) { pass(*link, Toward::Relay, frame); });
    QObject::connect(link->relay.get(), &QWebSocket::textMessageReceived, server_.get(),
                     [this, link](const QString& frame) { pass(*link, Toward::Client, frame); });
    QObject::connect(link->relay.get(), &QWebSocket::connected, server_.get(), [link] {
        link->relay_open = true;
        // Sent in arrival order: with A and B waiting, both go out here before a later C takes the
        // direct path in pass().
        for (const QString& frame : link->waiting) {
            link->relay->sendTextMessage(frame);
        }
        link->waiting.clear();
    });
    // Either end going away ends the other: the client then sees a lost link.
    QObject::connect(client, &QWebSocket::disconnected, server_.get(),
                     [this, link] { drop(link); });
    QObject::connect(link->relay.get(), &QWebSocket::disconnected, server_.get(),
                     [this, link] { drop(link); });
    link->relay->open(QUrl(QString::fromStdString(relay_url_)));
}

void FrameRewritingProxy::pass(Link& link, Toward toward, const QString& frame) {
    std::optional<QString> out = frame;
    if (rewrite) {
        out = rewrite(toward, frame);
        // nullopt differs from any frame, so a drop counts as well as a change; the same text
        // returned does not.
        if (out != frame) {
            ++rewritten_;
        }
    }
    if (!out) {
        return;
    }
    if (toward == Toward::Client) {
        link.client->sendTextMessage(*out);
    } else if (link.relay_open) {
        link.relay->sendTextMessage(*out);
    } else {
        // Stored after the rewrite, so the flush on connecting sends it as it is.
        link.waiting.push_back(*out);
    }
}

void FrameRewritingProxy::drop(Link* link) {
    const auto it = std::find_if(links_.begin(), links_.end(),
                                 [link](const auto& l) { return l.get() == link; });
    if (it == links_.end()) {
        return; // the other end's signal came first
    }
    // Taken out of the list first, so a second call for this link finds nothing.
    std::unique_ptr<Link> owned = std::move(*it);
    links_.erase(it);
    QObject::disconnect(owned->client, nullptr, server_.get(), nullptr);
    QObject::disconnect(owned->relay.get(), nullptr, server_.get(), nullptr);
    owned->client->abort();
    owned->relay->abort();
    // Called from a signal of one of them: deleted once it returned.
    owned->client->deleteLater();
    // release() keeps the unique_ptr from deleting the socket on return, while its own signal may
    // still be running.
    owned->relay.release()->deleteLater();
}

} // namespace vesparo::test
