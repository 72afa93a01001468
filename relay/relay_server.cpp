/*
 * Moves frames between open WebSockets and the request core, and starts and stops the machinery
 * around them. Input arrives in on_text() or on_binary(), goes to core_, and schedule_flush()
 * arranges one flush() for the output it produced. flush() sends live frames first, then the rest,
 * then looks for word from other nodes, which may schedule another flush. Links are looked up by
 * connection ID each time, since a connection can vanish between a request and its reply. start()
 * must run before frames can flow, and shutdown() flushes while the links still exist.
 */
#include "relay_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <iostream>

namespace vesparo {

namespace {

// Throws instead of returning a partly filled configuration, so a bad certificate or key stops
// start() before the listener opens.
QSslConfiguration tls_configuration(const RelayConfig& cfg) {
    auto chain = QSslCertificate::fromPath(QString::fromStdString(cfg.cert_file));
    if (chain.isEmpty())
        throw Error("cannot read a certificate from " + cfg.cert_file);
    QFile key_file(QString::fromStdString(cfg.key_file));
    if (!key_file.open(QIODevice::ReadOnly))
        throw Error("cannot open key file " + cfg.key_file);
    QByteArray pem = key_file.readAll();
    // QSslKey must be told the algorithm and comes out null when the PEM holds another kind, so EC
    // is tried first and RSA second.
    QSslKey key(pem, QSsl::Ec);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa);
    if (key.isNull())
        throw Error("cannot read a private key from " + cfg.key_file);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    // Clients are not asked for a certificate at the TLS level.
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    return conf;
}

} // namespace

// The store pointer is borrowed and must outlive the server. No socket is opened until start().
RelayServer::RelayServer(const RelayConfig& config, RelayStore* store)
    : config_(config), store_(store), core_(config, store),
      admission_(config.max_connections, config.max_connections_per_address) {}

RelayServer::~RelayServer() {
    // Sockets emit signals while dying: cut them first.
    for (auto& [id, link] : links_)
        if (link.ws)
            QObject::disconnect(link.ws, nullptr, this, nullptr);
    links_.clear();
    for (auto& [key, h] : handshakes_)
        if (h.sock) {
            QObject::disconnect(h.sock, nullptr, this, nullptr);
            // Once handed over, the socket belongs to the upgrader, and deleting it here as well
            // would free it twice.
            if (!h.handed_over)
                delete h.sock.data();
        }
    handshakes_.clear();
    if (upgrader_)
        QObject::disconnect(upgrader_.get(), nullptr, this, nullptr);
}

void RelayServer::start() {
    // Loaded before listening, so tls_ is already set when the first connection arrives.
    if (config_.tls())
        tls_ = tls_configuration(config_);
    // Upgrades sockets that are already encrypted here, so it runs without TLS itself.
    upgrader_ = std::make_unique<QWebSocketServer>(QStringLiteral("vesparo-relay"),
                                                   QWebSocketServer::NonSecureMode);
    // Qt takes milliseconds: a limit of 10 seconds is passed as 10000.
    upgrader_->setHandshakeTimeout(static_cast<int>(config_.handshake_timeout_seconds * 1000));
    connect(upgrader_.get(), &QWebSocketServer::newConnection, this, &RelayServer::on_websocket);
    QHostAddress addr;
    // setAddress() parses numeric addresses and does no name lookup, so localhost is mapped by
    // hand, to the IPv4 loopback address.
    if (config_.host == "localhost")
        addr = QHostAddress(QHostAddress::LocalHost);
    else if (!addr.setAddress(QString::fromStdString(config_.host)))
        throw Error("--listen needs a numeric address or localhost, got '" + config_.host + "'");
    listener_ = std::make_unique<SocketListener>();
    // Set before listen(), because incomingConnection() calls it unchecked and an empty
    // std::function throws.
    listener_->on_incoming = [this](qintptr fd) { on_incoming(fd); };
    if (!listener_->listen(addr, config_.port))
        throw Error("cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " +
                    listener_->errorString().toStdString());
    connect(&expiry_timer_, &QTimer::timeout, this, [this] {
        core_.expire_queued();
        schedule_flush();
    });
    expiry_timer_.start(EXPIRY_SWEEP_INTERVAL_MS);
    if (!config_.metrics_host.empty()) {
        metrics_ = std::make_unique<MetricsEndpoint>([this] { return render_metrics(); });
        metrics_->listen(config_.metrics_host, config_.metrics_port);
    }
    // A store without other nodes returns -1; node_notifier_ then stays null and poll_nodes() does
    // nothing.
    if (const int fd = store_->node_socket(); fd >= 0) {
        node_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(node_notifier_.get(), &QSocketNotifier::activated, this, [this] { poll_nodes(); });
    }
}

std::string RelayServer::render_metrics() {
    const RelayCounters& c = core_.counters();
    std::string queued = "NaN";
    try {
        queued = std::to_string(store_->queued_total());
    } catch (const std::exception&) {
        // An unreachable database shows as NaN; the rest still answers.
    }
    // Builds one metric as two lines, for example "# TYPE vesparo_relay_connections gauge" and
    // then "vesparo_relay_connections 3".
    auto line = [](const char* name, const char* type, const std::string& value) {
        return std::string("# TYPE ") + name + " " + type + "\n" + name + " " + value + "\n";
    };
    return line("vesparo_relay_connections", "gauge", std::to_string(links_.size())) +
           line("vesparo_relay_authenticated_users", "gauge",
                std::to_string(core_.online_users())) +
           line("vesparo_relay_envelopes_stored_total", "counter",
                std::to_string(c.envelopes_stored)) +
           line("vesparo_relay_envelopes_delivered_total", "counter",
                std::to_string(c.envelopes_delivered)) +
           line("vesparo_relay_envelopes_expired_total", "counter",
                std::to_string(c.envelopes_expired)) +
           line("vesparo_relay_queued_envelopes", "gauge", queued) +
           line("vesparo_relay_db_commits_total", "counter", std::to_string(c.commits)) +
           line("vesparo_relay_db_commit_seconds_total", "counter",
                std::to_string(static_cast<double>(c.commit_micros) / 1e6)) +
           line("vesparo_relay_db_wait_seconds_total", "counter",
                std::to_string(static_cast<double>(store_->busy_micros()) / 1e6));
}

void RelayServer::poll_nodes() {
    // flush() calls this after sending, whether or not the store has other nodes.
    if (!node_notifier_)
        return;
    if (!core_.on_node_messages())
        node_notifier_->setEnabled(false); // a dead connection would wake us forever
    schedule_flush();
}

void RelayServer::shutdown() {
    // Must come before links_ is emptied, because write() drops frames whose link is gone.
    flush();
    if (listener_)
        listener_->close();
    for (auto& [id, link] : links_)
        if (link.ws) {
            // Disconnected before closing, because on_disconnected() erases from links_ and would
            // invalidate this loop.
            QObject::disconnect(link.ws, nullptr, this, nullptr);
            link.ws->close(QWebSocketProtocol::CloseCodeGoingAway,
                           QStringLiteral("relay stopping"));
        }
    links_.clear();
}

// Reports the port really bound, which matters when the configured port is 0 and the system picks
// one. Returns 0 before start().
uint16_t RelayServer::port() const {
    return listener_ ? listener_->serverPort() : 0;
}

void RelayServer::on_text(uint64_t id, const QString& qtext) {
    auto it = links_.find(id);
    if (it == links_.end())
        return;
    Link& link = it->second;
    // Set ahead of the echo branch, so an echo frame also counts as the first frame.
    link.spoke = true;
    if (config_.echo && qtext.startsWith(QLatin1String(ECHO_PREFIX))) {
        // The benchmark floor: the same socket stack with no parsing, storage or auth.
        if (link.ws)
            link.ws->sendTextMessage(qtext);
        return;
    }
    core_.on_frame(id, qtext.toStdString());
    schedule_flush();
}

void RelayServer::on_binary(uint64_t id) {
    auto it = links_.find(id);
    if (it == links_.end())
        return;
    it->second.spoke = true;
    core_.on_binary(id);
    schedule_flush();
}

void RelayServer::on_disconnected(uint64_t id) {
    auto it = links_.find(id);
    if (it == links_.end())
        return;
    // The link leaves the map before core_.close() runs, so output still addressed to this ID
    // finds no link and write() discards it.
    Link link = std::move(it->second);
    links_.erase(it);
    admission_.release(link.address);
    std::cout << "[relay] #" << id << " closed (code " << (link.ws ? int(link.ws->closeCode()) : 0)
              << ")" << std::endl;
    core_.close(id);
    schedule_flush();
    if (link.ws) {
        QObject::disconnect(link.ws, nullptr, this, nullptr);
        // Deletion waits for the event loop, since this may be running inside one of the socket's
        // own signals.
        link.ws->deleteLater();
    }
}

// Joins the output of several frames into one flush: the zero timer fires once control is back in
// the event loop, and calls made before that see flush_scheduled_ and return.
void RelayServer::schedule_flush() {
    if (flush_scheduled_ || !core_.has_output())
        return;
    flush_scheduled_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void RelayServer::flush() {
    // Cleared first, so that poll_nodes() at the end can schedule the next flush.
    flush_scheduled_ = false;
    // Live envelopes go out to the kernel now, so the recipient works on them
    // while the batch's commit waits for the disk.
    for (const OutFrame& f : core_.take_live_output())
        if (QWebSocket* ws = write(f))
            ws->flush();
    for (const OutFrame& f : core_.take_output())
        write(f);
    poll_nodes();
}

// Adds the bytes queued as plain data to those already encrypted but not yet sent. With 1000 of
// the first and 300 of the second the result is 1300; without TLS the second part is absent.
qint64 RelayServer::unsent_bytes(const Link& link) {
    qint64 n = link.ws ? link.ws->bytesToWrite() : 0;
    if (auto* ssl = qobject_cast<QSslSocket*>(link.sock.data()))
        n += ssl->encryptedBytesToWrite();
    return n;
}

// Returns null when the frame had no open socket to go to or the connection is being closed, so
// flush() does not touch that socket again.
QWebSocket* RelayServer::write(const OutFrame& f) {
    auto it = links_.find(f.conn_id);
    if (it == links_.end() || !it->second.ws)
        return nullptr;
    QWebSocket* ws = it->second.ws;
    if (ws->state() != QAbstractSocket::ConnectedState)
        return nullptr;
    ws->sendTextMessage(QString::fromStdString(f.text));
    const qint64 unsent = unsent_bytes(it->second);
    if (unsent > config_.max_unsent_bytes) {
        std::cout << "[relay] #" << f.conn_id << " closing: " << unsent
                  << " bytes unsent, the client does not read" << std::endl;
        // abort() can emit disconnected before it returns, and a handler may erase the link, so
        // neither the iterator nor the socket is used afterwards.
        ws->abort();
        return nullptr;
    }
    if (f.close_after) {
        // The close reason is taken from the frame itself, so a frame with close_after must be a
        // JSON object; without a "reason" it is empty. The timer below has ws as its context and
        // is dropped if the socket dies first.
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated,
                  QString::fromStdString(ojson::parse(f.text).value("reason", "")));
        // A peer that never answers the close handshake is cut off.
        QTimer::singleShot(CLOSE_GRACE_MS, ws, [ws] { ws->abort(); });
        return nullptr;
    }
    return ws;
}

} // namespace vesparo
