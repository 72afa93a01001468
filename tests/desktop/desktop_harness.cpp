/*
 * Builds the surroundings of the widget tests and takes them down again. The first desktop_env()
 * call makes a temporary HOME and certificates, starts the relay as a child process and puts a
 * FrameProxy in front of it. Sessions from factory() connect to the proxy, which records each
 * client text frame under the link's user ID before passing it on. The proxy, the relay's output
 * and the dialog timer are served by the Qt event loop, so they advance only while something such
 * as wait_until or settle runs it.
 */
#include "desktop_harness.h"

#include "history_store.h"
#include "session.h"
#include "session_history.h"
#include "sodium_wrapper.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSslKey>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace vesparo::test {

// The condition never holds, so the wait lasts the whole span while events are handled.
void settle(std::chrono::milliseconds span) {
    wait_until([] { return false; }, span);
}

fs::path make_temp_dir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the X's in tmpl itself, so tmpl then holds the real name. Removing the
    // directory is left to the caller.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return tmpl;
}

// The counter separates IDs within a run, the process number those of different runs. The first
// call with "signup" in process 1234567 gives "signup1_34567".
std::string fresh_id(const std::string& prefix) {
    static int counter = 0;
    return prefix + std::to_string(++counter) + "_" + std::to_string(::getpid() % 100000);
}

// A failed ASSERT leaves only this helper: the test is marked as failed, but its caller goes on.
void store_outgoing(GuiSession& session, const OutgoingText& text) {
    auto entry = outgoing_text_entry(text.peer, text.text, text.id);
    ASSERT_TRUE(entry && session.history());
    entry->state = stored_state(text.state);
    session.history()->append(*entry);
}

void report_outgoing(GuiSession& session, const OutgoingText& text) {
    store_outgoing(session, text);
    session.on_outgoing(text);
}

// The stored state changes before the session reports it, so a window that reads the history on
// the report finds the new state.
void report_delivery(GuiSession& session, const DeliveryUpdate& update) {
    ASSERT_TRUE(session.history());
    session.history()->update_state(update.peer, update.id, stored_state(update.state));
    session.on_delivery(update);
}

// ---- proxy ----

struct FrameProxy::Pipe {
    // One client link and its link to the relay. The server hands out "down" as a pointer that the
    // pipe then owns; "pending" holds client texts until "up" is connected, and user_id stays
    // empty until the first hello.
    std::unique_ptr<QWebSocket> down;
    QWebSocket up;
    std::vector<QString> pending;
    std::string user_id;
    bool closing = false;
};

FrameProxy::FrameProxy(const fs::path& cert_dir, QString upstream_url)
    : server_(QStringLiteral("frame-proxy"), QWebSocketServer::SecureMode),
      upstream_url_(std::move(upstream_url)) {
    QFile cert_file(QString::fromStdString((cert_dir / "server.pem").string()));
    QFile key_file(QString::fromStdString((cert_dir / "server.key").string()));
    if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("proxy: cannot read the server certificate");
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(&cert_file, QSsl::Pem));
    tls.setPrivateKey(QSslKey(&key_file, QSsl::Ec, QSsl::Pem));
    // As the server side, the proxy asks clients for no certificate of their own.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_.setSslConfiguration(tls);

    upstream_tls_ = QSslConfiguration::defaultConfiguration();
    // Replaces the default CA list, so the link to the relay accepts only a certificate that the
    // test CA vouches for.
    upstream_tls_.setCaCertificates(
        QSslCertificate::fromPath(QString::fromStdString((cert_dir / "ca.pem").string())));

    // Port 0 lets the system pick a free one; url() reads it back.
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("proxy: cannot listen");
    }
    connect(&server_, &QWebSocketServer::newConnection, this, &FrameProxy::on_new_connection);
}

// Handlers are cut before the aborts. Otherwise an abort would report a disconnect, and its
// handler would act on the other socket in the middle of the teardown.
FrameProxy::~FrameProxy() {
    for (auto& pipe : pipes_) {
        pipe->up.disconnect();
        pipe->down->disconnect();
        pipe->up.abort();
        pipe->down->abort();
    }
}

std::string FrameProxy::url() const {
    return "wss://127.0.0.1:" + std::to_string(server_.serverPort());
}

// An empty type matches each frame of the user. The result is a copy, so it does not change when
// more frames arrive.
std::vector<Json> FrameProxy::frames_of(const std::string& user_id, const std::string& type) const {
    std::vector<Json> out;
    for (const auto& [user, frame] : frames_) {
        if (user == user_id && (type.empty() || frame.value("type", "") == type)) {
            out.push_back(frame);
        }
    }
    return out;
}

// Only the client side is aborted; its disconnect handler then closes the relay side. Pipes stay
// in pipes_ after their links end, so this loop removes nothing.
void FrameProxy::drop(const std::string& user_id) {
    for (auto& pipe : pipes_) {
        if (pipe->user_id == user_id) {
            pipe->down->abort();
        }
    }
}

void FrameProxy::on_new_connection() {
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (server_.hasPendingConnections()) {
        if (refusing_) {
            ++refused_;
            QWebSocket* refused = server_.nextPendingConnection();
            refused->abort();
            refused->deleteLater();
            continue;
        }
        auto pipe = std::make_unique<Pipe>();
        Pipe* p = pipe.get();
        p->down.reset(server_.nextPendingConnection());
        p->up.setSslConfiguration(upstream_tls_);
        connect(
            p->down.get(), &QWebSocket::textMessageReceived, this, [this, p](const QString& text) {
                // With exceptions off, text that is not JSON gives a discarded value instead of
                // throwing inside a Qt handler; it is still recorded and forwarded.
                Json frame = Json::parse(text.toStdString(), nullptr, false);
                // The first hello names the link for good. The name is set before the frame is
                // stored, so the hello itself is already filed under it.
                if (p->user_id.empty() && frame.is_object() && frame.value("type", "") == "hello") {
                    p->user_id = frame.value("user_id", "");
                }
                frames_.emplace_back(p->user_id, std::move(frame));
                const QString out = rewriter_ ? rewriter_(p->user_id, text) : text;
                // A client may send while the relay link is still in its handshake; such texts
                // wait in pending.
                if (p->up.state() == QAbstractSocket::ConnectedState) {
                    p->up.sendTextMessage(out);
                } else {
                    p->pending.push_back(out);
                }
            });
        connect(&p->up, &QWebSocket::connected, this, [p] {
            // Texts go out in the order they came, so the relay sees the hello first if the client
            // sent it first.
            for (const auto& text : p->pending) {
                p->up.sendTextMessage(text);
            }
            p->pending.clear();
        });
        connect(&p->up, &QWebSocket::textMessageReceived, this,
                [p](const QString& text) { p->down->sendTextMessage(text); });
        // A close on either side closes the other, as a direct connection would.
        // Once only: closing an aborted socket reports its end again, and the
        // two handlers would bounce it between them.
        connect(p->down.get(), &QWebSocket::disconnected, this, [p] {
            if (!std::exchange(p->closing, true)) {
                p->up.close();
            }
        });
        connect(&p->up, &QWebSocket::disconnected, this, [p] {
            if (!std::exchange(p->closing, true)) {
                p->down->close();
            }
        });
        p->up.open(QUrl(upstream_url_));
        // The handlers keep the raw pointer p. Moving the unique_ptr, or growing pipes_, leaves
        // the Pipe itself where it is.
        pipes_.push_back(std::move(pipe));
    }
}

// ---- environment ----

DesktopEnv::DesktopEnv() {
    // Set before any session can derive a key. 8u << 20 is 8388608.
    set_kdf_limits(KdfLimits{1, 8u << 20});
    home = make_temp_dir("vesparo-desktop-home");
    ::setenv("HOME", home.c_str(), 1);
    certs = home / "certs";
    QProcess make;
    make.start(QStringLiteral("bash"),
               {QStringLiteral(VESPARO_MAKE_CERTS), QString::fromStdString(certs.string())});
    if (!make.waitForFinished(30000) || make.exitCode() != 0) {
        throw std::runtime_error("make-certs.sh failed");
    }
    ::setenv("SSL_CERT_FILE", (certs / "ca.pem").c_str(), 1);

    // With both channels merged, the listening line is found whichever one the relay prints it to.
    relay_.setProcessChannelMode(QProcess::MergedChannels);
    relay_.start(QStringLiteral(VESPARO_RELAY_BIN),
                 {QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                  QStringLiteral("--cert"), QString::fromStdString((certs / "server.pem").string()),
                  QStringLiteral("--key"), QString::fromStdString((certs / "server.key").string()),
                  QStringLiteral("--db"), QString::fromStdString((home / "relay.db").string())});
    if (!relay_.waitForStarted(10000)) {
        throw std::runtime_error("relay did not start");
    }
    // The relay prints the port it took: "[relay] listening on 127.0.0.1:PORT (wss)...".
    static const QRegularExpression listening(
        QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
    QString output;
    const bool up = wait_until(
        [&] {
            // Output arrives in pieces, so it is collected and the whole text is searched each
            // time.
            output += QString::fromUtf8(relay_.readAll());
            const auto m = listening.match(output);
            if (m.hasMatch()) {
                relay_url = "wss://127.0.0.1:" + m.captured(1).toStdString();
            }
            // A relay that has exited also ends the wait early. relay_url is then still empty, and
            // the check below throws with what the relay printed.
            return m.hasMatch() || relay_.state() == QProcess::NotRunning;
        },
        10s);
    if (!up || relay_url.empty()) {
        throw std::runtime_error("relay is not listening: " + output.toStdString());
    }
    // Keep reading the relay's console so its pipe never fills.
    QObject::connect(&relay_, &QProcess::readyRead, &relay_, [this] { relay_.readAll(); });
    proxy = std::make_unique<FrameProxy>(certs, QString::fromStdString(relay_url));
}

DesktopEnv::~DesktopEnv() {
    // The proxy goes first, as its links lead to the relay. The relay gets five seconds to end by
    // itself before it is killed, and only then is its database removed along with HOME.
    proxy.reset();
    relay_.terminate();
    if (!relay_.waitForFinished(5000)) {
        relay_.kill();
        relay_.waitForFinished(5000);
    }
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    fs::remove_all(home, ec);
}

SessionFactory DesktopEnv::factory() const {
    // Copied into the lambda, so the factory holds no reference to this environment.
    const std::string url = proxy->url();
    // The test CA reaches the client through SSL_CERT_FILE, set above.
    return [url](const std::string& user_id, bool anonymous) {
        GuiSessionOptions options;
        options.relay_url = url;
        return std::make_unique<GuiSession>(user_id, anonymous, options);
    };
}

namespace {
DesktopEnv* g_env = nullptr;

class EnvHolder : public testing::Environment {
public:
    void TearDown() override { delete_desktop_env(); }
};
} // namespace

DesktopEnv& desktop_env() {
    if (!g_env) {
        // If the constructor throws, g_env stays null and no holder is added, so the next call
        // tries again.
        g_env = new DesktopEnv;
        testing::AddGlobalTestEnvironment(new EnvHolder);
    }
    return *g_env;
}

void delete_desktop_env() {
    delete g_env;
    // Back to null, so a second call, such as the holder's after an early end, deletes nothing.
    g_env = nullptr;
}

std::unique_ptr<GuiSession> connect_user(const std::string& user_id, bool signup,
                                         const std::string& passphrase) {
    ConnectOutcome outcome =
        run_connect_sequence(ConnectRequest{QString::fromStdString(user_id),
                                            QString::fromStdString(passphrase), false, signup},
                             desktop_env().factory());
    if (outcome.failure) {
        // An exception_ptr gives no access to its text; it has to be rethrown and caught to read
        // what().
        try {
            std::rethrow_exception(outcome.failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "connect of " << user_id << " failed: " << e.what();
        }
    }
    // Also covers an outcome with neither failure nor session. The null is still returned, so
    // callers must check before use.
    EXPECT_NE(outcome.session, nullptr) << user_id;
    return std::move(outcome.session);
}

// ---- dialogs ----

DialogWatcher::DialogWatcher(std::function<void(QDialog*)> handler) : handler_(std::move(handler)) {
    timer_.setInterval(15);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        // A handler may run the event loop itself, and the timer would then fire again inside it;
        // the flag makes that inner tick do nothing.
        if (busy_) {
            return;
        }
        busy_ = true;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QDialog*>(w);
            if (dialog && dialog->isVisible()) {
                handler_(dialog);
            }
        }
        busy_ = false;
    });
    timer_.start();
}

DialogWatcher::~DialogWatcher() {
    timer_.stop();
}

// boxes is declared before watcher_, so it exists before the timer starts and outlives it.
BoxCloser::BoxCloser()
    : watcher_([this](QDialog* dialog) {
          // Dialogs of other kinds are left open. A box is recorded before done() ends it with Ok.
          if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
              boxes.push_back({box->windowTitle(), box->text()});
              box->done(QMessageBox::Ok);
          }
      }) {}

} // namespace vesparo::test
