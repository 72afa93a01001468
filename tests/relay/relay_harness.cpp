/*
 * Launches the relay as a child process and talks to it from the test program, with Qt signals
 * delivered on the test's own thread. Handlers append to out_ and inbox_ or set flags, and those
 * change only while an event loop runs, so waits for frames and connections go through spin_until.
 * A client reads the relay's port when it is built, so the relay must be listening by then, and a
 * restarted relay needs new clients. TestClient layers the scripted exchanges on send, next and
 * expect, while RawWsClient writes its own frames.
 */
#include "relay_harness.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUuid>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "relay_auth.h"
#include "relay_config.h"
#include "test_postgres.h"

namespace vesparo::test {

namespace {} // namespace

bool spin_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // The last look at pred() counts a condition that became true during the final turn of the
        // loop. With a timeout of 0 the loop is not turned at all.
        if (t.elapsed() >= timeout_ms)
            return pred();
        // The nested loop delivers socket and process signals for about 2 ms before pred() is
        // asked again. A plain sleep here would leave the flags that predicates read unchanged.
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void spin_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

const QString& cert_dir() {
    // Static, so the certificates outlive each relay and client and are removed when the program
    // ends.
    static QTemporaryDir dir;
    static bool made = false;
    if (!made) {
        QProcess p;
        p.start("bash", {QStringLiteral(VESPARO_SOURCE_DIR "/scripts/make-certs.sh"), dir.path()});
        if (!p.waitForFinished(30000) || p.exitCode() != 0)
            throw std::runtime_error("make-certs.sh failed: " +
                                     p.readAllStandardError().toStdString());
        // Set only after success, so a call that threw is followed by a fresh attempt on the next
        // one.
        made = true;
    }
    static QString path = dir.path();
    return path;
}

RelayProcess::RelayProcess(const QString& db_path, const QStringList& extra, bool tls)
    : db_(db_path), extra_(extra), tls_(tls) {
    start();
}

RelayProcess::~RelayProcess() {
    if (running())
        stop();
}

// Shared by the constructor and restart(). On a normal return the relay is listening, port_ is
// known and out_ is empty; otherwise it throws.
void RelayProcess::start() {
    proc_ = std::make_unique<QProcess>();
    // VESPARO_RELAY_BINARY runs the tests against another build (e.g. before a fix).
    const QByteArray other = qgetenv("VESPARO_RELAY_BINARY");
    proc_->setProgram(other.isEmpty() ? QStringLiteral(RELAY_BINARY) : QString::fromUtf8(other));
    // The first run picks a free port; restarts reuse it so clients find the same address.
    QStringList args{"--listen", QString("127.0.0.1:%1").arg(port_), "--db", db_location(db_)};
    if (tls_)
        args << "--cert" << cert_dir() + "/server.pem"
             << "--key" << cert_dir() + "/server.key";
    args << extra_;
    proc_->setArguments(args);
    // The relay's stderr goes straight to the test's own, which leaves out_ with stdout alone,
    // where the port is looked for.
    proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(proc_.get(), &QProcess::readyReadStandardOutput, proc_.get(),
                     [this] { out_ += proc_->readAllStandardOutput().toStdString(); });
    proc_->start();
    if (!proc_->waitForStarted(5000))
        throw std::runtime_error("cannot start " RELAY_BINARY);
    // An early exit ends the wait too, so a relay that rejects its arguments fails at once instead
    // of after 10 s. The running() check that follows tells the two outcomes apart.
    const bool up = spin_until([&] { return listening_port(out_) != 0 || !running(); }, 10000);
    if (!up || !running())
        throw std::runtime_error("relay did not start: " + out_);
    port_ = static_cast<uint16_t>(listening_port(out_));
    // Drops the text that held the port, so the wait after a restart cannot be satisfied by the
    // previous run's line.
    out_.clear();
}

bool RelayProcess::running() const {
    return proc_ && proc_->state() != QProcess::NotRunning;
}

// SIGKILL cannot be caught, so the relay gets no chance to flush or shut down. Waiting for the
// exit makes running() false, and a following restart() goes straight to start().
void RelayProcess::kill9() {
    ::kill(static_cast<pid_t>(proc_->processId()), SIGKILL);
    proc_->waitForFinished(5000);
}

void RelayProcess::stop() {
    proc_->terminate();
    if (!proc_->waitForFinished(5000))
        kill9();
}

void RelayProcess::restart() {
    if (running())
        stop();
    start();
}

QString RelayProcess::url() const {
    return QString("%1://127.0.0.1:%2").arg(tls_ ? "wss" : "ws").arg(port_);
}

TestIdentity TestIdentity::make(int one_time_count) {
    TestIdentity id;
    std::tie(id.ed_seed, id.ed_pub) = generate_ed25519_keypair();
    std::tie(id.x_priv, id.x_pub) = generate_x25519_keypair();
    std::tie(id.spk_priv, id.spk_pub) = generate_x25519_keypair();
    // The signature covers the raw public key bytes, not their Base64 form, and verifies against
    // ed_pub.
    id.spk_sig = sign(id.ed_seed, id.spk_pub);
    // Only the public halves are kept, so tests can compare handed-out prekeys but not decrypt
    // with them.
    for (int i = 0; i < one_time_count; ++i)
        id.one_time_pubs.push_back(b64(generate_x25519_keypair().second));
    return id;
}

ojson TestIdentity::register_msg(const std::string& user_id) const {
    return ojson{{"type", "register"},
                 {"user_id", user_id},
                 {"identity_pubkey", b64(x_pub)},
                 {"identity_ed25519_pubkey", b64(ed_pub)},
                 {"signed_prekey", b64(spk_pub)},
                 {"signed_prekey_sig", b64(spk_sig)},
                 {"one_time_prekeys", one_time_pubs}};
}

std::string TestIdentity::sign_challenge(const std::string& nonce_b64,
                                         const std::string& user_id) const {
    return b64(sign(ed_seed, auth_signed_bytes(unb64(nonce_b64), user_id)));
}

TestClient::TestClient(const RelayProcess& relay) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so with VerifyPeer the handshake fails unless the relay's
    // certificate chains to the test CA.
    conf.setCaCertificates(QSslCertificate::fromPath(cert_dir() + "/ca.pem"));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    ws_.setSslConfiguration(conf);
    QObject::connect(&ws_, &QWebSocket::connected, [this] { connected_ = true; });
    QObject::connect(&ws_, &QWebSocket::disconnected, [this] { closed_ = true; });
    QObject::connect(&ws_, &QWebSocket::textMessageReceived,
                     [this](const QString& t) { inbox_.push_back(ojson::parse(t.toStdString())); });
    ws_.open(QUrl(relay.url()));
    // A failed connection does not throw; callers look at connected().
    spin_until([this] { return connected_ || closed_; }, 10000);
}

TestClient::~TestClient() {
    // inbox_ and the flags are declared after ws_ and so destroyed before it. The handlers must be
    // detached first, or a late signal from the socket would touch dead members.
    QObject::disconnect(&ws_, nullptr, nullptr, nullptr);
    ws_.abort();
}

int TestClient::close_code() const {
    return ws_.closeCode();
}

void TestClient::send(const ojson& msg) {
    send_raw(QString::fromStdString(msg.dump()));
}

void TestClient::send_raw(const QString& text) {
    ws_.sendTextMessage(text);
}

void TestClient::send_binary(const QByteArray& data) {
    ws_.sendBinaryMessage(data);
}

std::optional<ojson> TestClient::next(int timeout_ms) {
    // A closed link ends the wait, but frames already queued are still returned, so an error sent
    // just before a close is not lost.
    spin_until([this] { return !inbox_.empty() || closed_; }, timeout_ms);
    if (inbox_.empty())
        return std::nullopt;
    ojson m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
}

ojson TestClient::expect(const std::string& type, int timeout_ms) {
    auto m = next(timeout_ms);
    if (!m) {
        ADD_FAILURE() << "expected '" << type << "', got nothing";
        // The failure is not fatal and the caller carries on, so it gets an empty object on which
        // value() falls back to its default.
        return ojson::object();
    }
    EXPECT_EQ(m->value("type", ""), type) << m->dump();
    return *m;
}

std::optional<ojson> TestClient::next_of(const std::string& type, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout_ms) {
        // Dropped frames use up the same budget: with 5000 ms, a frame of another type at 1200 ms
        // leaves 3800 ms for the next wait.
        auto m = next(static_cast<int>(timeout_ms - t.elapsed()));
        if (!m)
            return std::nullopt;
        if (m->value("type", "") == type)
            return m;
    }
    return std::nullopt;
}

std::vector<ojson> TestClient::drain(int quiet_ms) {
    std::vector<ojson> out;
    // The quiet time starts again with each frame: with 300 ms and frames at 200 and 400 ms, this
    // returns at about 700 ms.
    while (auto m = next(quiet_ms))
        out.push_back(std::move(*m));
    return out;
}

bool TestClient::wait_closed(int timeout_ms) {
    return spin_until([this] { return closed_; }, timeout_ms);
}

std::vector<ojson> TestClient::sync() {
    send(ojson{{"type", "list_contacts"}});
    std::vector<ojson> before;
    // The contacts_list reply serves as a marker and is not returned; frames after it stay in the
    // inbox for the next read.
    while (auto m = next()) {
        if (m->value("type", "") == "contacts_list")
            return before;
        before.push_back(std::move(*m));
    }
    ADD_FAILURE() << "no contacts_list reply";
    return before;
}

std::string TestClient::hello_register(const std::string& user_id, const TestIdentity& id,
                                       bool anonymous) {
    send(ojson{{"type", "hello"}, {"user_id", user_id}, {"is_anonymous", anonymous}});
    // Sent without waiting for the answer to hello, so both replies are then read in order. A user
    // ID that already has a record fails the first check.
    send(id.register_msg(user_id));
    EXPECT_EQ(expect("not_registered"), (ojson{{"type", "not_registered"}, {"user_id", user_id}}));
    ojson r = expect("registered");
    return r.value("device_id", "");
}

void TestClient::hello_auth(const std::string& user_id, const TestIdentity& id) {
    send(ojson{{"type", "hello"}, {"user_id", user_id}, {"is_anonymous", false}});
    ojson ch = expect("auth_challenge");
    // No frame is awaited after the proof, so a refusal would show up in the caller's next read,
    // such as sync().
    send(ojson{{"type", "auth_response"},
               {"signature", id.sign_challenge(ch.value("nonce", ""), user_id)}});
}

PrekeyHandout fetch_bundles_at_once(std::vector<std::unique_ptr<TestClient>>& clients,
                                    const std::string& owner) {
    // Sending everything first makes the requests compete for the same prekeys. With 3 clients
    // there are 6 bundles, and handed_out.size() plus without comes to 6; the multiset keeps a
    // prekey given out twice visible.
    for (auto& c : clients)
        for (int k = 0; k < 2; ++k)
            c->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", owner}});
    PrekeyHandout out;
    for (auto& c : clients)
        for (int k = 0; k < 2; ++k) {
            ojson bundle = c->expect("prekey_bundle")["bundle"];
            EXPECT_EQ(bundle["user_id"], owner);
            if (bundle.contains("one_time_prekey"))
                out.handed_out.insert(bundle["one_time_prekey"].get<std::string>());
            else
                ++out.without;
        }
    return out;
}

ojson make_envelope(const std::string& from, const std::string& to, const std::string& text) {
    std::string id = QUuid::createUuid().toString(QUuid::Id128).toStdString();
    // The header travels as a JSON string inside the envelope, hence the dump() below. The
    // ciphertext is just the text in Base64.
    ojson header{{"ratchet_header", {{"dh_pub", b64(random_bytes(32))}, {"n", 0}}}};
    return ojson{{"envelope_id", id},
                 {"sender_id", from},
                 {"recipient_id", to},
                 {"sender_device_id", "unknown"},
                 {"recipient_device_id", "unknown"},
                 {"ciphertext", b64(Bytes(text.begin(), text.end()))},
                 {"header", header.dump()},
                 {"is_prekey_message", false}};
}

ojson sent_reply(const std::string& envelope_id) {
    return ojson{{"type", "sent"}, {"envelope_id", envelope_id}};
}

std::vector<ojson> sent_replies(const std::vector<ojson>& envelopes) {
    std::vector<ojson> out;
    for (const auto& e : envelopes)
        out.push_back(sent_reply(e.value("envelope_id", "")));
    return out;
}

std::vector<std::string> take_sent(std::vector<ojson>& frames) {
    std::vector<std::string> ids;
    // The predicate collects IDs as it removes frames; the frames left keep their order.
    std::erase_if(frames, [&](const ojson& f) {
        if (f.value("type", "") != "sent")
            return false;
        ids.push_back(f.value("envelope_id", ""));
        return true;
    });
    return ids;
}

} // namespace vesparo::test

namespace vesparo::test {

std::unique_ptr<QTcpSocket> idle_tcp(const RelayProcess& relay, const QByteArray& bytes) {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, relay.port());
    // Waits for TCP alone; no TLS handshake is started, so the bytes go out in the clear.
    spin_until([&] { return s->state() == QAbstractSocket::ConnectedState; }, WAIT_MS);
    if (!bytes.isEmpty())
        s->write(bytes);
    return s;
}

RawWsClient::RawWsClient(const RelayProcess& relay) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(cert_dir() + "/ca.pem"));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    sock_.setSslConfiguration(conf);
    sock_.connectToHostEncrypted("127.0.0.1", relay.port());
    // On failure upgraded_ stays false, which the test can check.
    if (!spin_until([&] { return sock_.isEncrypted(); }, 10000))
        return;
    const QByteArray request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(relay.port()) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    sock_.write(request);
    QByteArray reply;
    spin_until([&] {
        // The reply may come in pieces, so it is gathered until the blank line that ends the HTTP
        // header.
        reply += sock_.readAll();
        return reply.contains("\r\n\r\n");
    });
    upgraded_ = reply.startsWith("HTTP/1.1 101");
}

void RawWsClient::send_text(const std::string& text) {
    QByteArray f;
    f.append(char(0x81)); // final text frame
    const quint64 n = text.size();
    // The length takes 7 bits, 16 bits or 64 bits, big-endian, and 0x80 is the mask bit that
    // client frames must carry. For example, 5 bytes give 0x85, and 300 bytes give 0xFE 0x01 0x2C.
    if (n < 126) {
        f.append(char(0x80 | n));
    } else if (n < 65536) {
        f.append(char(0x80 | 126));
        f.append(char(n >> 8)).append(char(n & 0xff));
    } else {
        f.append(char(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            f.append(char((n >> (8 * i)) & 0xff));
    }
    f.append(QByteArray(4, '\0')); // mask key 0: the payload goes as it is
    f.append(text.data(), static_cast<qsizetype>(n));
    sock_.write(f);
    // Ends after 1 s even if bytes remain, as can happen when the relay stops reading.
    spin_until([&] { return sock_.bytesToWrite() == 0; }, 1000);
}

void RawWsClient::stop_reading() {
    // Must come before abort(), which closes the socket's own descriptor. The duplicate keeps the
    // connection open in the kernel, whose receive buffer can then fill up. send_text() is of no
    // use afterwards.
    held_fd_ = ::dup(static_cast<int>(sock_.socketDescriptor()));
    sock_.abort();
}

RawWsClient::~RawWsClient() {
    // Closing the duplicate is what finally ends a connection held by stop_reading().
    if (held_fd_ >= 0)
        ::close(held_fd_);
}

} // namespace vesparo::test
