#pragma once
// A one-shot result that a handler completes and a task awaits with a time-out.
// Completion and time-out race on the one event loop; whichever comes first takes
// the waiting coroutine, so it is resumed exactly once, and whatever comes later
// finds only this object. (Awaiting a Qt signal instead leaves a queued call per
// emission, and a second one resumes a coroutine frame that is gone.)
#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include "error.h"

namespace vesparo {

// A wait that ran out of time. Its message is empty: the time-out is the news.
class TimeoutError : public Error {
public:
    TimeoutError() : Error("") {}
};

template <class T> class OneShot {
public:
    // `owner_alive` turns false when the object whose coroutines wait here is
    // destroyed; a waiter is then never resumed (its frame is abandoned).
    explicit OneShot(std::shared_ptr<const bool> owner_alive = std::make_shared<const bool>(true))
        : owner_alive_(std::move(owner_alive)) {}

    bool finished() const { return value_.has_value() || error_.has_value() || expired_; }
    bool pending() const { return !finished(); }

    // Both return false (and change nothing) once the wait has finished.
    bool complete(T value) {
        if (finished()) {
            return false;
        }
        value_ = std::move(value);
        wake();
        return true;
    }
    bool fail(std::string message) {
        if (finished()) {
            return false;
        }
        error_ = std::move(message);
        wake();
        return true;
    }

    // From any thread: completes on the event loop's thread.
    static void complete_later(std::shared_ptr<OneShot> self, T value) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [self, v = std::move(value)]() mutable { self->complete(std::move(v)); },
                Qt::QueuedConnection);
        }
    }

    // Resumes when completed or failed, or throws TimeoutError after `timeout`
    // (a negative time-out waits without limit). Any number of tasks may wait;
    // keep the pointer alive while awaiting.
    static QCoro::Task<T> wait(std::shared_ptr<OneShot> self, std::chrono::milliseconds timeout) {
        if (!self->finished()) {
            co_await Awaiter{self.get(), timeout};
        }
        if (self->error_) {
            throw Error(*self->error_);
        }
        if (!self->value_) {
            throw TimeoutError();
        }
        co_return *self->value_;
    }

private:
    struct Awaiter {
        OneShot* shot;
        std::chrono::milliseconds timeout;
        std::coroutine_handle<> handle{};
        std::unique_ptr<QTimer> timer{};

        Awaiter(OneShot* s, std::chrono::milliseconds t) : shot(s), timeout(t) {}
        Awaiter(Awaiter&& other) noexcept
            : shot(other.shot), timeout(other.timeout), handle(other.handle),
              timer(std::move(other.timer)) {}
        // A frame destroyed while it waits leaves no pointer behind.
        ~Awaiter() { std::erase(shot->waiters_, this); }

        bool await_ready() const noexcept { return shot->finished(); }
        void await_suspend(std::coroutine_handle<> h) {
            handle = h;
            shot->waiters_.push_back(this);
            if (timeout.count() >= 0) {
                timer = std::make_unique<QTimer>();
                timer->setSingleShot(true);
                timer->setTimerType(Qt::PreciseTimer);
                QObject::connect(timer.get(), &QTimer::timeout, [s = shot] {
                    if (!s->finished()) {
                        s->expired_ = true;
                        s->wake();
                    }
                });
                timer->start(timeout);
            }
        }
        void await_resume() const noexcept {}
    };

    void wake() {
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (Awaiter* a : waiters) {
            if (a->timer) {
                a->timer->stop();
            }
            resume_later(a->handle);
        }
    }

    // Resume from the event loop, never from inside the relay handler or timer
    // signal that finished the wait: the waiter may drop the last reference.
    void resume_later(std::coroutine_handle<> h) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [h, alive = owner_alive_] {
                if (*alive) {
                    h.resume();
                }
            },
            Qt::QueuedConnection);
    }

    std::shared_ptr<const bool> owner_alive_;
    std::optional<T> value_;
    std::optional<std::string> error_;
    bool expired_ = false;
    std::vector<Awaiter*> waiters_;
};

} // namespace vesparo
