/*
 * Holds the socket, timers and frame queue of one relay connection and turns Qt signals into
 * coroutine wake-ups. Signal handlers record what happened, and notify resumes the single waiter
 * from the event loop. connect waits this way for the handshake; listen then takes over,
 * dispatches queued frames one by one and reports the end once the queue is empty. The keepalive
 * alternates two single-shot timers, and a missing pong aborts the socket. Nothing is locked, so
 * all of it must run in the link's own thread.
 */
#include "relay_link.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "console.h"
#include "openssl_exit.h"
#include "wire_frame.h"

namespace vesparo {

namespace {

// Before main, ahead of Qt's TLS: every program that talks to the relay.
[[maybe_unused]] const bool openssl_kept = keep_openssl_through_exit();

// Counts bytes of a binary frame but code points of a text frame.
constexpr int MALFORMED_SHOWN = 200;
// A close reason is the relay's text; only this much of it is passed on.
constexpr int CLOSE_REASON_SHOWN = 120;

// Whole seconds are shortened: 20000 ms gives "20 s", while 1500 ms stays "1500 ms".
std::string duration_words(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                                 : std::to_string(d.count()) + " ms";
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    // __cxa_demangle allocates its result with malloc, so it is freed here, after the copy into
    // out. On failure name is null, which free accepts.
    std::free(name);
    return out;
}

void log_handler_failure(const std::string& type, const std::string& kind,
                         const std::string& message) {
    console_line("[ws_client] handler for '" + type +
                 "' raised an error (message dropped, listener stays alive):");
    console_error(kind + ": " + message);
}

QCoro::Task<> dispatch(std::shared_ptr<RelayLink> link, IncomingFrame frame) {
    const QByteArray utf8 = frame.binary ? frame.data : frame.text.toUtf8();
    Json message;
    std::string type;
    try {
        Frame parsed = parse_frame(std::string_view(utf8.constData(), size_t(utf8.size())));
        message = std::move(parsed.message);
        type = std::move(parsed.type);
    } catch (const FrameError& e) {
        // Objects without a type are ignored quietly, as unknown types are.
        if (e.kind() == FrameError::Kind::Malformed || e.kind() == FrameError::Kind::TooDeep)
            console_line("[ws_client] received malformed JSON, skipping: " +
                         (frame.binary ? bytes_repr(frame.data.left(MALFORMED_SHOWN))
                                       : first_chars(frame.text, MALFORMED_SHOWN)));
        co_return;
    }
    // A type without a handler, or with an empty one, is dropped without a log line.
    auto handler_it = link->handlers.find(type);
    if (handler_it == link->handlers.end() || !handler_it->second)
        co_return;
    // A copy: the handler may replace its own registration while it runs.
    RelayHandler handler = handler_it->second;
    try {
        // Awaited to its end, so a slow handler holds back the frames behind it and their order is
        // kept. message lives in this coroutine, which keeps the handler's reference valid across
        // its suspensions.
        co_await handler(message);
    } catch (const std::exception& e) {
        // typeid of the reference yields the type actually thrown, not std::exception.
        log_handler_failure(type, demangled(typeid(e)), e.what());
    } catch (...) {
        log_handler_failure(type, "unknown exception", "(no message)");
    }
}

} // namespace

RelayLink::RelayLink(RelayClientOptions opts) : options(opts) {
    // Single-shot, because each ping is scheduled only by the pong to the one before it; at most
    // one ping is outstanding.
    ping_timer_.setSingleShot(true);
    ping_timer_.setTimerType(Qt::PreciseTimer);
    pong_timer_.setSingleShot(true);
    pong_timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ping_timer_, &QTimer::timeout, this, [this] { send_ping(); });
    open_timer_.setSingleShot(true);
    QObject::connect(&open_timer_, &QTimer::timeout, this, [this] {
        // The socket keeps trying after a give-up unless it is stopped.
        settle_open(false, "timed out");
        // Follows settle_open because abort can emit disconnected, whose handler would otherwise
        // settle the outcome first with its own text.
        if (ws_)
            ws_->abort();
    });
    QObject::connect(&pong_timer_, &QTimer::timeout, this, [this] {
        // No pong in time: the link counts as lost.
        note_end("the relay did not answer a keepalive ping within " +
                 duration_words(options.pong_timeout));
        // The reason is noted before the abort for the same cause: the first one noted is the one
        // reported.
        if (ws_)
            ws_->abort();
    });
}

RelayLink::~RelayLink() {
    open_timer_.stop();
    ping_timer_.stop();
    pong_timer_.stop();
    if (ws_) {
        // The socket signals during its destruction; nobody may hear it.
        QObject::disconnect(ws_, nullptr, this, nullptr);
        // Deleted here rather than left to the QObject base, which destroys children only after
        // this class's members are gone.
        delete ws_;
    }
}

QWebSocket* RelayLink::create_socket() {
    ws_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    ws_->setMaxAllowedIncomingMessageSize(MAX_MESSAGE_BYTES);
    QObject::connect(ws_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        frames.push_back({false, text, {}});
        notify();
    });
    QObject::connect(ws_, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        frames.push_back({true, {}, data});
        notify();
    });
    QObject::connect(ws_, &QWebSocket::pong, this,
                     [this](quint64, const QByteArray& payload) { on_pong(payload); });
    QObject::connect(ws_, &QWebSocket::disconnected, this, [this] {
        ping_timer_.stop();
        pong_timer_.stop();
        // Has an effect only while the handshake is still undecided; on an open link the outcome
        // is already settled and only the end is noted.
        settle_open(false, "connection closed during the opening handshake");
        const QString why = ws_->closeReason();
        note_end(why.isEmpty()
                     ? std::string("the relay closed the connection")
                     : "the relay closed the connection: " + first_chars(why, CLOSE_REASON_SHOWN));
        notify();
    });
    QObject::connect(ws_, &QWebSocket::connected, this, [this] { settle_open(true, {}); });
    QObject::connect(ws_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                     [this](QAbstractSocket::SocketError error) {
                         const std::string text = ws_->errorString().toStdString();
                         settle_open(false, text);
                         note_end(error == QAbstractSocket::RemoteHostClosedError
                                      ? "the relay closed the connection"
                                      : text);
                     });
    QObject::connect(ws_, &QWebSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
        // Never ignored: the handshake fails, and the reasons go into the error.
        for (const QSslError& e : errors)
            ssl_errors_.push_back(e.errorString().toStdString());
    });
    return ws_;
}

void RelayLink::settle_open(bool ok, const std::string& error) {
    // Timeout, error, disconnect and shut-down can all follow one another for a single attempt;
    // the first to arrive decides.
    if (open_settled)
        return;
    open_settled = true;
    open_ok = ok;
    open_error = error;
    // Certificate errors are signalled before the socket error they cause, so they are already
    // collected and follow its text, separated by "; ".
    for (const std::string& e : ssl_errors_)
        open_error += "; " + e;
    open_timer_.stop();
    notify();
}

void RelayLink::notify() {
    // A call without a waiter leaves no trace, so a coroutine must check the link's state before
    // it suspends, as connect and listen do. While a resume is posted, further calls add nothing:
    // three frames in one loop turn cause one wake-up.
    if (!waiter_ || resume_posted_)
        return;
    resume_posted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // The flag and the waiter are both cleared before resuming, because the coroutine may
            // suspend again inside resume and register itself anew.
            resume_posted_ = false;
            if (auto h = std::exchange(waiter_, {}))
                h.resume();
        },
        Qt::QueuedConnection);
}

void RelayLink::open(const QUrl& url) {
    // Started before the socket opens, so that an outcome settled during open also stops the
    // timer.
    open_timer_.start(options.open_timeout);
    ws_->open(url);
}

void RelayLink::start_keepalive() {
    ping_timer_.start(options.ping_interval);
}

void RelayLink::send_ping() {
    // Returning without starting a timer ends the keepalive cycle.
    if (!is_open())
        return;
    // The counter gives each ping its own payload ("1", "2", ...), by which on_pong tells the
    // answer to the latest ping from others.
    ping_payload_ = QByteArray::number(++ping_count_);
    ws_->ping(ping_payload_);
    pong_timer_.start(options.pong_timeout);
}

void RelayLink::on_pong(const QByteArray& payload) {
    // A late or unrequested pong must not restart the cycle. With the default timings a dead link
    // is noticed about 40 s after the last good pong: 20 s until the next ping and 20 s of
    // waiting.
    if (!pong_timer_.isActive() || payload != ping_payload_)
        return;
    pong_timer_.stop();
    ping_timer_.start(options.ping_interval);
}

void RelayLink::shut_down() {
    // Set before the abort, so that signals emitted by it already see a closed link and report_end
    // stays silent.
    shut_down_ = true;
    handlers.clear();
    frames.clear();
    ping_timer_.stop();
    pong_timer_.stop();
    if (ws_)
        ws_->abort();
    settle_open(false, "the relay client was destroyed");
    // settle_open wakes the waiter only if the handshake was undecided; this call also wakes a
    // listener on an opened link.
    notify();
}

bool RelayLink::is_open() const {
    return ws_ && !shut_down_ && ws_->state() == QAbstractSocket::ConnectedState;
}

bool RelayLink::ended() const {
    // Also true before the handshake completes, so listen must not be started earlier than that.
    return !is_open();
}

void RelayLink::note_end(const std::string& reason) {
    if (end_reason_.empty())
        end_reason_ = reason;
}

void RelayLink::report_end() {
    // Silent for a destroyed client, after a first report, and for a link that never got as far as
    // "hello".
    if (shut_down_ || end_reported_ || !ready_)
        return;
    end_reported_ = true;
    // Moved out first: the handler may destroy the client, which clears it.
    LinkEndHandler handler = std::move(on_end);
    on_end = nullptr;
    if (handler)
        handler(end_reason_.empty() ? std::string("the connection to the relay was lost")
                                    : end_reason_);
}

void RelayLink::send(const Json& message) {
    if (!ws_ || !ready_)
        throw Error("not connected to the relay");
    send_raw(message);
}

void RelayLink::send_raw(const Json& message) {
    const std::string frame = encode_frame(message);
    if (!is_open())
        throw Error("relay connection is closed");
    // The count returned is in UTF-8 bytes, so the comparison below relies on encode_frame
    // yielding ASCII: a byte of 0x80 or above would become two bytes and make the sizes differ.
    const qint64 taken =
        ws_->sendTextMessage(QString::fromLatin1(frame.data(), qsizetype(frame.size())));
    if (taken != qint64(frame.size()))
        throw Error("relay connection is closed");
    // Out now rather than at the next loop turn, ahead of any disk write the
    // caller does next.
    ws_->flush();
}

QCoro::Task<> listen(std::shared_ptr<RelayLink> link) {
    while (true) {
        // The queue is emptied before the end is looked at, so frames received ahead of a close
        // are still handled.
        while (!link->frames.empty()) {
            IncomingFrame frame = std::move(link->frames.front());
            // Removed before the dispatch, since the queue can grow or be cleared by shut_down
            // while a handler is suspended.
            link->frames.pop_front();
            co_await dispatch(link, std::move(frame));
        }
        if (link->ended()) {
            link->report_end();
            co_return;
        }
        co_await link->next_event();
    }
}

std::string bytes_repr(const QByteArray& data) {
    std::string out = "b'";
    for (char ch : data) {
        // Where char is signed, bytes from 0x80 up are negative and would print wrongly as hex.
        // The bytes 0x41 0x00 0xff give b'A\x00\xff'.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += char(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            // Room for the backslash, the x, two hex digits and the terminating zero.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    out += '\'';
    return out;
}

std::string first_chars(const QString& text, int max_chars) {
    // Counts UTF-16 units while n counts characters, so a surrogate pair is never cut in half: two
    // emoji outside the basic plane with max_chars 1 give end = 2.
    qsizetype end = 0;
    for (int n = 0; n < max_chars && end < text.size(); ++n)
        end +=
            (text[end].isHighSurrogate() && end + 1 < text.size() && text[end + 1].isLowSurrogate())
                ? 2
                : 1;
    return text.left(end).toStdString();
}

} // namespace vesparo
