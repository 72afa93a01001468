#pragma once
// Shared pieces of the desktop widget tests: a temporary HOME with cheap
// Argon2id limits, the real relay process over TLS on 127.0.0.1 behind a
// recording TLS WebSocket proxy (so tests read the exact frames each client
// sent), sessions made for it, and a watcher that answers modal dialogs.
#include "connect_sequence.h"
#include "delivery.h"
#include "event_wait.h"
#include "messages.h"

#include <QProcess>
#include <QString>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDialog;

namespace vesparo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Lets the loop run for a while (bounded), for things that must not happen.
void settle(std::chrono::milliseconds span = 150ms);

fs::path make_temp_dir(const char* prefix);

// Forwards every WebSocket connection to the relay and records what clients send.
class FrameProxy : public QObject {
public:
    FrameProxy(const fs::path& cert_dir, QString upstream_url);
    ~FrameProxy() override;

    std::string url() const;
    // Every frame a client sent, per user ID (from its "hello"), in order.
    std::vector<Json> frames_of(const std::string& user_id, const std::string& type = {}) const;

    // Changes what a client sends on its way to the relay, as a relay in the
    // middle could; frames_of keeps what the client sent. Empty: unchanged.
    using Rewriter = std::function<QString(const std::string& user_id, const QString& text)>;
    void set_rewriter(Rewriter rewriter) { rewriter_ = std::move(rewriter); }

    // Cuts the links of a user, as a network fault would.
    void drop(const std::string& user_id);
    // While refusing, every new connection is closed at once (and counted).
    void set_refusing(bool refusing) { refusing_ = refusing; }
    int refused() const { return refused_; }

private:
    struct Pipe;
    void on_new_connection();

    QWebSocketServer server_;
    QString upstream_url_;
    QSslConfiguration upstream_tls_;
    std::vector<std::unique_ptr<Pipe>> pipes_;
    std::vector<std::pair<std::string, Json>> frames_;
    bool refusing_ = false;
    int refused_ = 0;
    Rewriter rewriter_;
};

// HOME, certificates, relay and proxy for one test executable.
class DesktopEnv {
public:
    DesktopEnv();
    ~DesktopEnv();

    fs::path home;
    fs::path certs;
    std::string relay_url;
    std::unique_ptr<FrameProxy> proxy;

    // Sessions on the proxied relay, trusting the test CA.
    SessionFactory factory() const;

private:
    QProcess relay_;
};

// Answers modal dialogs while a test action runs: every visible top-level dialog
// is handed once to the handler, which must close it.
class DialogWatcher {
public:
    explicit DialogWatcher(std::function<void(QDialog*)> handler);
    ~DialogWatcher();

private:
    QTimer timer_;
    std::function<void(QDialog*)> handler_;
    bool busy_ = false;
};

// The environment of this test executable, made on first use and torn down
// after the last test (while the application object still exists).
DesktopEnv& desktop_env();
// Ends the environment early (for programs that are not gtest runs).
void delete_desktop_env();

// A signed-up (or logged-in) session on the test relay, made by the connect
// sequence itself; fails the test when none comes out.
std::unique_ptr<GuiSession> connect_user(const std::string& user_id, bool signup = true,
                                         const std::string& passphrase = "correct horse");

struct BoxSeen {
    QString title;
    QString text;
};

// Records and closes every message box shown while it lives.
class BoxCloser {
public:
    BoxCloser();
    std::vector<BoxSeen> boxes;

private:
    DialogWatcher watcher_;
};

// Own texts as the session reports them: stored in its history first, which
// the window reads. store_outgoing only stores (an outbox of an earlier run).
void store_outgoing(GuiSession& session, const OutgoingText& text);
void report_outgoing(GuiSession& session, const OutgoingText& text);
void report_delivery(GuiSession& session, const DeliveryUpdate& update);

// A user ID no earlier test of this run has used.
std::string fresh_id(const std::string& prefix);

} // namespace vesparo::test
