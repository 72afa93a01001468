#include "relay_server.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <algorithm>
#include <iostream>

#include "relay_auth.h"
#include "wire_frame.h"

namespace vesparo {

namespace {

std::string hex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(b.size() * 2);
    for (uint8_t v : b) {
        out.push_back(digits[v >> 4]);
        out.push_back(digits[v & 15]);
    }
    return out;
}

// User-chosen text in log lines: no control characters (no forged lines), bounded length.
std::string printable(const std::string& s) {
    std::string out = s.substr(0, 80);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = '?';
    return out;
}

std::string incoming_frame(const std::string& envelope_body) {
    return R"({"type":"incoming_message","envelope":)" + envelope_body + "}";
}

Bytes decode(const std::string& b64_text) {
    return unb64(b64_text);
}

bool is_request_type(const std::string& t) {
    static const char* const types[] = {
        "fetch_bundle",      "send_message", "ack",         "rtc_offer",      "rtc_answer",
        "rtc_ice_candidate", "search_users", "add_contact", "remove_contact", "list_contacts",
        "update_profile",    "create_group", "join_group",  "list_groups"};
    return std::any_of(std::begin(types), std::end(types), [&](const char* x) { return t == x; });
}

QSslConfiguration tls_configuration(const RelayConfig& cfg) {
    auto chain = QSslCertificate::fromPath(QString::fromStdString(cfg.cert_file));
    if (chain.isEmpty())
        throw Error("cannot read a certificate from " + cfg.cert_file);
    QFile key_file(QString::fromStdString(cfg.key_file));
    if (!key_file.open(QIODevice::ReadOnly))
        throw Error("cannot open key file " + cfg.key_file);
    QByteArray pem = key_file.readAll();
    QSslKey key(pem, QSsl::Ec);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Rsa);
    if (key.isNull())
        throw Error("cannot read a private key from " + cfg.key_file);
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificateChain(chain);
    conf.setPrivateKey(key);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    conf.setProtocol(QSsl::TlsV1_2OrLater);
    return conf;
}

} // namespace

RelayServer::RelayServer(const RelayConfig& config, RelayStore* store)
    : config_(config), store_(store) {}

RelayServer::~RelayServer() {
    // Sockets are children of the server and emit signals while dying: cut them first.
    for (auto& [id, c] : conns_)
        if (c->ws)
            QObject::disconnect(c->ws, nullptr, this, nullptr);
    conns_.clear();
    if (server_)
        QObject::disconnect(server_.get(), nullptr, this, nullptr);
}

void RelayServer::start() {
    const bool tls = config_.tls();
    server_ = std::make_unique<QWebSocketServer>(QStringLiteral("vesparo-relay"),
                                                 tls ? QWebSocketServer::SecureMode
                                                     : QWebSocketServer::NonSecureMode);
    if (tls)
        server_->setSslConfiguration(tls_configuration(config_));
    server_->setHandshakeTimeout(HANDSHAKE_TIMEOUT_MS);
    QHostAddress addr;
    if (config_.host == "localhost")
        addr = QHostAddress(QHostAddress::LocalHost);
    else if (!addr.setAddress(QString::fromStdString(config_.host)))
        throw Error("--listen needs a numeric address or localhost, got '" + config_.host + "'");
    connect(server_.get(), &QWebSocketServer::newConnection, this, &RelayServer::on_new_connection);
    connect(server_.get(), &QWebSocketServer::acceptError, this,
            [](QAbstractSocket::SocketError e) {
                std::cout << "[relay] accept failed (socket error " << int(e) << ")" << std::endl;
            });
    connect(server_.get(), &QWebSocketServer::peerVerifyError, this, [](const QSslError& e) {
        std::cout << "[relay] TLS error: " << e.errorString().toStdString() << std::endl;
    });
    if (!server_->listen(addr, config_.port))
        throw Error("cannot listen on " + config_.host + ":" + std::to_string(config_.port) + ": " +
                    server_->errorString().toStdString());
}

void RelayServer::shutdown() {
    flush();
    for (auto& [id, c] : conns_)
        if (c->ws) {
            QObject::disconnect(c->ws, nullptr, this, nullptr);
            c->ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("relay stopping"));
        }
    conns_.clear();
    if (server_)
        server_->close();
}

uint16_t RelayServer::port() const {
    return server_ ? server_->serverPort() : 0;
}

void RelayServer::log(const Connection& c, const std::string& line) const {
    std::cout << "[relay] #" << c.id << " " << line << std::endl;
}

void RelayServer::on_new_connection() {
    while (server_->hasPendingConnections()) {
        QWebSocket* ws = server_->nextPendingConnection();
        if (!ws)
            break;
        auto c = std::make_unique<Connection>();
        const uint64_t id = next_id_++;
        c->id = id;
        c->ws = ws;
        c->peer = ws->peerAddress().toString().toStdString() + ":" + std::to_string(ws->peerPort());
        ws->setMaxAllowedIncomingFrameSize(static_cast<quint64>(config_.max_frame_bytes));
        ws->setMaxAllowedIncomingMessageSize(static_cast<quint64>(config_.max_frame_bytes));
        connect(ws, &QWebSocket::textMessageReceived, this,
                [this, id](const QString& t) { on_text(id, t); });
        connect(ws, &QWebSocket::binaryMessageReceived, this,
                [this, id](const QByteArray&) { on_binary(id); });
        connect(ws, &QWebSocket::disconnected, this, [this, id] { on_disconnected(id); });
        {
            c->auth_timer = std::make_unique<QTimer>();
            c->auth_timer->setSingleShot(true);
            c->auth_timer->setTimerType(Qt::PreciseTimer);
            c->auth_timer->setInterval(static_cast<int>(config_.auth_timeout_seconds * 1000));
            connect(c->auth_timer.get(), &QTimer::timeout, this,
                    [this, id] { on_auth_timeout(id); });
            c->auth_timer->start();
        }
        c->tokens = 2 * config_.max_requests_per_second;
        c->last_refill.start();
        c->ack_tokens = 2 * ack_rate();
        c->ack_last_refill.start();
        log(*c, "connected from " + c->peer);
        conns_.emplace(id, std::move(c));
    }
}

void RelayServer::on_disconnected(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    std::unique_ptr<Connection> c = std::move(it->second);
    conns_.erase(it);
    log(*c, "closed (code " + std::to_string(c->ws ? int(c->ws->closeCode()) : 0) + ")");
    if (c->auth_timer)
        c->auth_timer->stop();
    auto on = online_.find(c->user_id);
    if (on != online_.end()) {
        auto& ids = on->second;
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        if (ids.empty()) {
            online_.erase(on);
            try {
                const std::string frame =
                    ojson{{"type", "presence_offline"}, {"user_id", c->user_id}}.dump();
                for (const auto& watcher : store_->watchers_of(c->user_id))
                    send_to_user(watcher, frame);
            } catch (const std::exception& e) {
                log(*c, std::string("presence update failed: ") + e.what());
            }
        }
    }
    if (c->ws) {
        QObject::disconnect(c->ws, nullptr, this, nullptr);
        c->ws->deleteLater();
    }
}

void RelayServer::on_auth_timeout(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    Connection& c = *it->second;
    if (c.state == ConnState::Authenticated || c.state == ConnState::Closing)
        return;
    log(c, "authentication timed out");
    fail_and_close(c, "authentication failed");
}

void RelayServer::on_binary(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second->state == ConnState::Closing)
        return;
    send_error(*it->second, "binary frames are not accepted; send JSON text frames");
}

double RelayServer::ack_rate() const {
    return std::max<double>(config_.max_requests_per_second, config_.max_queued_per_recipient);
}

bool RelayServer::take_token(Connection& c, bool is_ack) {
    const double rate = is_ack ? ack_rate() : config_.max_requests_per_second;
    double& tokens = is_ack ? c.ack_tokens : c.tokens;
    QElapsedTimer& last_refill = is_ack ? c.ack_last_refill : c.last_refill;
    const double elapsed = static_cast<double>(last_refill.nsecsElapsed()) / 1e9;
    last_refill.restart();
    tokens = std::min(2 * rate, tokens + elapsed * rate);
    if (tokens < 1)
        return false;
    tokens -= 1;
    return true;
}

void RelayServer::on_text(uint64_t id, const QString& qtext) {
    auto it = conns_.find(id);
    if (it == conns_.end())
        return;
    Connection& c = *it->second;
    if (c.state == ConnState::Closing)
        return;
    if (config_.echo && qtext.startsWith(QLatin1String(ECHO_PREFIX))) {
        // The benchmark floor: the same socket stack with no parsing, storage or auth.
        if (c.ws)
            c.ws->sendTextMessage(qtext);
        return;
    }
    try {
        // Only a cheap look at the start: a frame that lies about being an ack is still
        // parsed and checked like any other, it merely spends the ack budget.
        const bool is_ack = qtext.startsWith(QLatin1String(R"({"type":"ack")"));
        if (!take_token(c, is_ack)) {
            if (++c.refused_in_a_row >= MAX_REFUSED_IN_A_ROW) {
                log(c, "closing: request rate limit exceeded repeatedly");
                fail_and_close(c, "rate limit exceeded");
            } else {
                send_error(c, "rate limit exceeded");
            }
            return;
        }
        c.refused_in_a_row = 0;
        std::string text = qtext.toStdString();
        if (text.size() > static_cast<size_t>(config_.max_frame_bytes)) {
            send_error(c, "frame too large");
            return;
        }
        handle_frame(c, text);
        // Requests held during the challenge run once it has been answered.
        while (c.state == ConnState::Authenticated && !c.held.empty()) {
            std::string next = std::move(c.held.front());
            c.held.pop_front();
            handle_frame(c, next);
        }
    } catch (const std::exception& e) {
        log(c, std::string("request handling failed: ") + e.what());
        fail_and_close(c, "internal error");
    }
}

void RelayServer::handle_frame(Connection& c, const std::string& text) {
    Frame frame;
    try {
        frame = parse_frame(text);
    } catch (const FrameError& e) {
        send_error(c, e.what());
        return;
    }
    const ojson& msg = frame.message;
    const std::string& type = frame.type;
    if (c.state == ConnState::Challenged && type != "auth_response") {
        if (c.held.size() >= MAX_HELD_REQUESTS) {
            log(c, "closing: too many requests before authentication");
            fail_and_close(c, "too many requests before authentication");
            return;
        }
        c.held.push_back(text);
        return;
    }

    const size_t mark = outbox_.size();
    store_->begin_write();
    store_->savepoint();
    try {
        dispatch(c, type, msg);
        store_->release_savepoint();
    } catch (const RequestError& e) {
        outbox_.resize(mark);
        store_->rollback_to_savepoint();
        send_error(c, e.what());
    } catch (const std::exception& e) {
        outbox_.resize(mark);
        store_->rollback_to_savepoint();
        log(c, "'" + printable(type) + "' failed: " + e.what());
        send_error(c, "internal error");
    }
    schedule_flush();
}

void RelayServer::dispatch(Connection& c, const std::string& type, const ojson& msg) {
    if (type == "hello") {
        if (c.state != ConnState::AwaitHello)
            throw RequestError("hello was already received on this connection");
        handle_hello(c, msg);
        return;
    }
    if (c.state == ConnState::AwaitHello)
        throw RequestError("the first message must be hello");
    if (type == "auth_response") {
        if (c.state != ConnState::Challenged)
            throw RequestError("no authentication challenge is pending");
        handle_auth_response(c, msg);
        return;
    }
    if (type == "register") {
        handle_register(c, msg);
        return;
    }
    if (!is_request_type(type))
        throw RequestError("unknown message type '" + type.substr(0, 64) + "'");
    if (c.state != ConnState::Authenticated)
        throw RequestError("not registered: send register first");

    if (type == "fetch_bundle")
        handle_fetch_bundle(c, msg);
    else if (type == "send_message")
        handle_send_message(c, msg);
    else if (type == "ack")
        handle_ack(c, msg);
    else if (type.rfind("rtc_", 0) == 0)
        handle_rtc(c, type, msg);
    else if (type == "search_users")
        handle_search_users(c, msg);
    else if (type == "add_contact")
        handle_add_contact(c, msg);
    else if (type == "remove_contact")
        handle_remove_contact(c, msg);
    else if (type == "list_contacts")
        handle_list_contacts(c);
    else if (type == "update_profile")
        handle_update_profile(c, msg);
    else if (type == "create_group")
        handle_create_group(c, msg);
    else if (type == "join_group")
        handle_join_group(c, msg);
    else if (type == "list_groups")
        handle_list_groups(c);
}

void RelayServer::handle_hello(Connection& c, const ojson& msg) {
    std::string user_id = required_string(msg, "user_id", MAX_USER_ID_BYTES);
    bool anonymous = optional_bool(msg, "is_anonymous", false);
    const bool bound = store_->find_user(user_id).has_value();
    c.user_id = std::move(user_id);
    c.is_anonymous = anonymous;
    log(c, "hello as " + printable(c.user_id));
    if (!bound) {
        c.state = ConnState::Unbound;
        return;
    }
    c.nonce = random_bytes(AUTH_NONCE_BYTES);
    c.state = ConnState::Challenged;
    send(c, ojson{{"type", "auth_challenge"}, {"nonce", b64(c.nonce)}});
}

void RelayServer::handle_auth_response(Connection& c, const ojson& msg) {
    auto user = store_->find_user(c.user_id);
    auto sig = msg.find("signature");
    const bool ok = user && sig != msg.end() && sig->is_string() &&
                    verify_auth_response(user->identity_ed25519_pubkey, c.nonce, c.user_id,
                                         sig->get<std::string>());
    if (!ok) {
        log(c, "authentication failed for " + printable(c.user_id));
        fail_and_close(c, "authentication failed");
        return;
    }
    authenticate(c);
}

void RelayServer::authenticate(Connection& c) {
    // Reads first: a failing read leaves the connection as it was.
    const auto queued = store_->queued_for(c.user_id);
    auto& ids = online_[c.user_id];
    const bool first = ids.empty();
    const auto watchers = first ? store_->watchers_of(c.user_id) : std::vector<std::string>{};
    c.state = ConnState::Authenticated;
    if (c.auth_timer)
        c.auth_timer->stop();
    ids.push_back(c.id);
    log(c, "authenticated as " + printable(c.user_id) + ", " + std::to_string(queued.size()) +
               " queued");
    for (const auto& e : queued)
        send_text(c.id, incoming_frame(e.body));
    const std::string presence = ojson{{"type", "presence_online"}, {"user_id", c.user_id}}.dump();
    for (const auto& w : watchers)
        send_to_user(w, presence);
}

void RelayServer::handle_register(Connection& c, const ojson& msg) {
    const std::string user_id = required_string(msg, "user_id", MAX_USER_ID_BYTES);
    if (user_id != c.user_id)
        throw RequestError("\"user_id\" must be the user named in hello");
    RegistrationKeys k;
    k.identity_pubkey = required_b64(msg, "identity_pubkey", KEY_BYTES);
    k.identity_ed25519_pubkey = required_b64(msg, "identity_ed25519_pubkey", KEY_BYTES);
    k.signed_prekey = required_b64(msg, "signed_prekey", KEY_BYTES);
    k.signed_prekey_sig = required_b64(msg, "signed_prekey_sig", SIGNATURE_BYTES);
    for (const auto& v : required_array(msg, "one_time_prekeys")) {
        ojson one{{"k", v}};
        try {
            k.one_time_prekeys.push_back(required_b64(one, "k", KEY_BYTES));
        } catch (const RequestError&) {
            throw RequestError("\"one_time_prekeys\" must hold Base64 X25519 public keys");
        }
    }
    const Bytes ed_pub = decode(k.identity_ed25519_pubkey);
    if (!verify(ed_pub, decode(k.signed_prekey), decode(k.signed_prekey_sig)))
        throw RequestError("\"signed_prekey_sig\" does not verify");

    auto existing = store_->find_user(user_id);
    if (c.state == ConnState::Unbound) {
        if (existing)
            throw RequestError("user ID is already registered");
        const std::string device_id = hex(random_bytes(DEVICE_ID_BYTES));
        store_->create_user(user_id, device_id, k, c.is_anonymous);
        log(c, "registered " + printable(user_id));
        send(c, ojson{{"type", "registered"}, {"device_id", device_id}});
        authenticate(c);
        return;
    }
    // Authenticated: the same identity may refresh its prekeys, nobody else may.
    if (!existing)
        throw RequestError("user is not registered");
    if (decode(existing->identity_pubkey) != decode(k.identity_pubkey) ||
        decode(existing->identity_ed25519_pubkey) != ed_pub)
        throw RequestError("identity keys differ from the registered ones");
    store_->update_keys(user_id, k);
    log(c, "re-registered " + printable(user_id));
    send(c, ojson{{"type", "registered"}, {"device_id", existing->device_id}});
}

void RelayServer::handle_fetch_bundle(Connection& c, const ojson& msg) {
    const std::string target = required_string(msg, "target_user_id", MAX_USER_ID_BYTES);
    auto user = store_->find_user(target);
    if (!user)
        throw RequestError("no prekey bundle: unknown user");
    auto otk = store_->take_one_time_prekey(target);
    ojson bundle{{"user_id", target},
                 {"device_id", user->device_id},
                 {"identity_pubkey", user->identity_pubkey},
                 {"identity_ed25519_pubkey", user->identity_ed25519_pubkey},
                 {"signed_prekey", user->signed_prekey},
                 {"signed_prekey_sig", user->signed_prekey_sig}};
    if (otk)
        bundle["one_time_prekey"] = *otk;
    send(c, ojson{{"type", "prekey_bundle"}, {"bundle", std::move(bundle)}});
}

void RelayServer::handle_send_message(Connection& c, const ojson& msg) {
    const ojson& env = required_object(msg, "envelope");
    const std::string envelope_id = required_string(env, "envelope_id", MAX_ENVELOPE_ID_BYTES);
    const std::string sender = required_string(env, "sender_id", MAX_USER_ID_BYTES);
    const std::string recipient = required_string(env, "recipient_id", MAX_USER_ID_BYTES);
    if (sender != c.user_id)
        throw RequestError("\"sender_id\" must be the authenticated user");
    if (!store_->find_user(recipient))
        throw RequestError("unknown recipient");
    if (store_->queued_count(recipient) >= config_.max_queued_per_recipient)
        throw RequestError("recipient's queue is full");
    const std::string body = env.dump();
    if (!store_->queue_envelope(envelope_id, sender, recipient, body))
        throw RequestError("duplicate envelope_id");
    send_to_user(recipient, incoming_frame(body));
}

void RelayServer::handle_ack(Connection& c, const ojson& msg) {
    const std::string envelope_id = required_string(msg, "envelope_id", MAX_ENVELOPE_ID_BYTES);
    // An unknown or already deleted ID is ignored: an error would fail the client's
    // pending bundle fetches for nothing.
    if (store_->ack(c.user_id, envelope_id) == AckResult::Foreign)
        throw RequestError("envelope is addressed to another user");
}

void RelayServer::handle_rtc(Connection& c, const std::string& type, const ojson& msg) {
    const std::string to = required_string(msg, "to_user", MAX_USER_ID_BYTES);
    const std::string from = required_string(msg, "from_user", MAX_USER_ID_BYTES);
    required_string(msg, "payload");
    if (from != c.user_id)
        throw RequestError("\"from_user\" must be the authenticated user");
    if (!is_online(to))
        throw RequestError("user is not online");
    (void)type;
    send_to_user(to, msg.dump());
}

ojson RelayServer::summary_json(const UserRecord& u, bool with_online) {
    ojson j{{"id", u.user_id}, {"avatar_id", u.avatar_id}, {"bio", u.bio}};
    if (with_online)
        j["online"] = is_online(u.user_id);
    return j;
}

void RelayServer::handle_search_users(Connection& c, const ojson& msg) {
    const std::string query = required_string(msg, "query");
    if (query.size() > MAX_QUERY_BYTES)
        throw RequestError("\"query\" is too long");
    ojson results = ojson::array();
    if (!query.empty())
        for (const auto& u : store_->search_users(query, c.user_id, SEARCH_RESULT_LIMIT))
            results.push_back(summary_json(u, false));
    send(c, ojson{{"type", "search_results"}, {"results", std::move(results)}});
}

void RelayServer::handle_add_contact(Connection& c, const ojson& msg) {
    const std::string contact = required_string(msg, "contact_id", MAX_USER_ID_BYTES);
    if (contact == c.user_id)
        throw RequestError("cannot add yourself as a contact");
    auto user = store_->find_user(contact);
    if (!user)
        throw RequestError("unknown user");
    store_->add_contact(c.user_id, contact);
    send(c, ojson{{"type", "contact_added"},
                  {"contact", summary_json(*user, false)},
                  {"online", is_online(contact)}});
}

void RelayServer::handle_remove_contact(Connection& c, const ojson& msg) {
    store_->remove_contact(c.user_id, required_string(msg, "contact_id", MAX_USER_ID_BYTES));
}

void RelayServer::handle_list_contacts(Connection& c) {
    ojson contacts = ojson::array();
    for (const auto& u : store_->contacts_of(c.user_id))
        contacts.push_back(summary_json(u, true));
    send(c, ojson{{"type", "contacts_list"}, {"contacts", std::move(contacts)}});
}

void RelayServer::handle_update_profile(Connection& c, const ojson& msg) {
    auto bio = optional_string(msg, "bio", MAX_BIO_BYTES);
    auto avatar = optional_string(msg, "avatar_id", MAX_AVATAR_ID_BYTES);
    store_->update_profile(c.user_id, bio, avatar);
}

ojson RelayServer::group_json(const GroupRecord& g) {
    return ojson{{"id", g.id},
                 {"name", g.name},
                 {"invite_token", g.invite_token},
                 {"members", store_->members_of(g.id)}};
}

void RelayServer::handle_create_group(Connection& c, const ojson& msg) {
    const std::string name = required_string(msg, "name", MAX_GROUP_NAME_BYTES);
    const std::string token = hex(random_bytes(INVITE_TOKEN_BYTES));
    GroupRecord g{store_->create_group(name, token), name, token};
    store_->add_member(g.id, c.user_id);
    send(c, ojson{{"type", "group_created"}, {"group", group_json(g)}});
}

void RelayServer::handle_join_group(Connection& c, const ojson& msg) {
    const std::string token = required_string(msg, "invite_token", MAX_INVITE_TOKEN_BYTES);
    auto g = store_->group_by_token(token);
    if (!g)
        throw RequestError("unknown invite token");
    const bool joined_now = store_->add_member(g->id, c.user_id);
    ojson group = group_json(*g);
    ojson members = group["members"];
    send(c, ojson{{"type", "group_joined"}, {"group", std::move(group)}, {"members", members}});
    if (!joined_now)
        return;
    const std::string note =
        ojson{{"type", "group_member_joined"}, {"group_id", g->id}, {"user_id", c.user_id}}.dump();
    for (const auto& m : members)
        if (m.get<std::string>() != c.user_id)
            send_to_user(m.get<std::string>(), note);
}

void RelayServer::handle_list_groups(Connection& c) {
    ojson groups = ojson::array();
    for (const auto& g : store_->groups_of(c.user_id))
        groups.push_back(group_json(g));
    send(c, ojson{{"type", "groups_list"}, {"groups", std::move(groups)}});
}

bool RelayServer::is_online(const std::string& user_id) const {
    return online_.find(user_id) != online_.end();
}

void RelayServer::send(Connection& c, const ojson& msg) {
    send_text(c.id, msg.dump());
}

void RelayServer::send_text(uint64_t conn_id, std::string text) {
    outbox_.push_back({conn_id, std::move(text), false});
    schedule_flush();
}

void RelayServer::send_to_user(const std::string& user_id, const std::string& text) {
    auto it = online_.find(user_id);
    if (it == online_.end())
        return;
    for (uint64_t id : it->second)
        send_text(id, text);
}

void RelayServer::send_error(Connection& c, const std::string& reason) {
    send(c, ojson{{"type", "error"}, {"reason", reason}});
}

void RelayServer::fail_and_close(Connection& c, const std::string& reason) {
    outbox_.push_back({c.id, ojson{{"type", "error"}, {"reason", reason}}.dump(), true});
    c.state = ConnState::Closing;
    c.held.clear();
    if (c.auth_timer)
        c.auth_timer->stop();
    schedule_flush();
}

void RelayServer::schedule_flush() {
    if (flush_scheduled_)
        return;
    flush_scheduled_ = true;
    QTimer::singleShot(0, this, [this] { flush(); });
}

void RelayServer::flush() {
    flush_scheduled_ = false;
    try {
        store_->commit();
    } catch (const std::exception& e) {
        // Nothing of this batch may be reported as done: drop its replies and close every
        // connection, whose view of its own state can no longer be trusted.
        std::cout << "[relay] database commit failed, closing all connections: " << e.what()
                  << std::endl;
        try {
            store_->rollback();
        } catch (const std::exception& r) {
            std::cout << "[relay] rollback failed: " << r.what() << std::endl;
        }
        outbox_.clear();
        for (auto& [id, c] : conns_)
            if (c->state != ConnState::Closing)
                fail_and_close(*c, "internal error");
        return;
    }
    std::vector<OutFrame> frames;
    frames.swap(outbox_);
    for (auto& f : frames) {
        auto it = conns_.find(f.conn_id);
        if (it == conns_.end() || !it->second->ws)
            continue;
        QWebSocket* ws = it->second->ws;
        ws->sendTextMessage(QString::fromStdString(f.text));
        if (f.close_after) {
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated,
                      QString::fromStdString(ojson::parse(f.text).value("reason", "")));
            // A peer that never answers the close handshake is cut off.
            QTimer::singleShot(2000, ws, [ws] { ws->abort(); });
        }
    }
}

} // namespace vesparo
