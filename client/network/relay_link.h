#pragma once
// The state behind one RelayClient, shared with its listener so that the
// listener can outlive the client object without touching freed memory.
#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <qcoro/qcorotask.h>

#include "relay_client.h"

namespace vesparo {

struct IncomingFrame {
    bool binary = false;
    QString text;
    QByteArray data;
};

class RelayLink : public QObject {
public:
    explicit RelayLink(RelayClientOptions options);
    ~RelayLink() override;

    // Makes the socket and starts queueing its frames, before it is opened.
    QWebSocket* create_socket();
    // Opens the socket; the outcome lands in open_settled / open_ok / open_error,
    // a failure after options.open_timeout at the latest.
    void open(const QUrl& url);
    void start_keepalive();
    // Called by the client's destructor: no more handlers, no more frames.
    void shut_down();

    // After "hello": sends are allowed.
    void mark_ready() { ready_ = true; }
    bool is_open() const;
    void send(const Json& message);     // needs mark_ready()
    void send_raw(const Json& message); // also before it
    bool ended() const;
    // Keeps the first cause of the end; later ones (the close that follows an
    // error) add nothing.
    void note_end(const std::string& reason);
    // Once the listener has drained the frames: tells on_end, once, unless
    // the client was destroyed.
    void report_end();

    RelayClientOptions options;
    bool connect_started = false;
    std::map<std::string, RelayHandler> handlers;
    LinkEndHandler on_end;
    std::deque<IncomingFrame> frames;

    // Outcome of the opening handshake, set once by the socket's signals.
    bool open_settled = false;
    bool open_ok = false;
    std::string open_error;

    // Suspends the one coroutine that waits on this link (connect, then the
    // listener) until notify(). A hand-made awaiter: a queued Qt signal can be
    // delivered after its awaiter is gone when it was emitted twice.
    struct Wait {
        RelayLink* link;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) noexcept { link->waiter_ = h; }
        void await_resume() const noexcept {}
    };
    Wait next_event() { return Wait{this}; }
    // Something happened (a frame, the end, the handshake's outcome): resume
    // the waiter from the event loop, once, however often this is called.
    void notify();

private:
    void settle_open(bool ok, const std::string& error);
    void send_ping();
    void on_pong(const QByteArray& payload);

    QWebSocket* ws_ = nullptr;
    QTimer ping_timer_;
    QTimer pong_timer_;
    QByteArray ping_payload_;
    std::vector<std::string> ssl_errors_;
    quint64 ping_count_ = 0;
    std::coroutine_handle<> waiter_;
    bool resume_posted_ = false;
    QTimer open_timer_;
    bool ready_ = false;
    bool shut_down_ = false;
    std::string end_reason_;
    bool end_reported_ = false;
};

// Handles queued frames one at a time until the connection has ended.
QCoro::Task<> listen(std::shared_ptr<RelayLink> link);

// Raw bytes as b'...', printable ASCII kept and the rest as \xNN, for log lines.
std::string bytes_repr(const QByteArray& data);
// The first max_chars characters (code points) of text, as UTF-8.
std::string first_chars(const QString& text, int max_chars);

} // namespace vesparo
