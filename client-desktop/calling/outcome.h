#pragma once
#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace vesparo {

// A value one coroutine on the GUI thread waits for. Waiting on a Qt signal
// instead leaves a queued call behind for every further emission, and such a call
// resumes whatever coroutine frame used to be there; here a late value or a late
// time-out finds only this shared state and is dropped.
// Copies share the state. set() and wait() belong to the GUI thread; post() may be
// called from any thread.
template <typename T> class Outcome {
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
        std::uint64_t generation = 0; // one per suspension; stale wake-ups carry an old one
    };

public:
    Outcome() : state_(std::make_shared<State>()) {}

    // The first value counts; later ones are dropped.
    void set(T value) const {
        if (state_->value)
            return;
        state_->value = std::move(value);
        if (state_->waiter)
            wake_later(state_, state_->generation);
    }

    // Hands a value to the GUI thread, from any thread.
    void post(T value) const {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [self = *this, v = std::move(value)]() mutable { self.set(std::move(v)); },
                Qt::QueuedConnection);
    }

    bool ready() const { return state_->value.has_value(); }

    class Awaiter {
    public:
        Awaiter(std::shared_ptr<State> state, std::chrono::milliseconds timeout)
            : state_(std::move(state)), timeout_(timeout) {}
        // The coroutine machinery may move an awaiter before suspending on it.
        Awaiter(Awaiter&& other) noexcept
            : state_(other.state_), timeout_(other.timeout_),
              handle_(std::exchange(other.handle_, {})) {}
        Awaiter& operator=(Awaiter&&) = delete;
        ~Awaiter() {
            // A frame destroyed while suspended here must never be resumed.
            if (handle_ && state_->waiter == handle_) {
                state_->waiter = {};
                ++state_->generation;
            }
        }

        bool await_ready() const { return state_->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) {
            handle_ = handle;
            state_->waiter = handle;
            const std::uint64_t generation = ++state_->generation;
            if (timeout_.count() >= 0)
                QTimer::singleShot(timeout_, QCoreApplication::instance(),
                                   [state = state_, generation] { resume(state, generation); });
        }
        // Empty when the time ran out first.
        std::optional<T> await_resume() { return state_->value; }

    private:
        std::shared_ptr<State> state_;
        std::chrono::milliseconds timeout_;
        std::coroutine_handle<> handle_;
    };

    // A negative timeout waits for the value however long it takes.
    Awaiter wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) const {
        return Awaiter(state_, timeout);
    }

private:
    static void resume(const std::shared_ptr<State>& state, std::uint64_t generation) {
        if (state->generation != generation || !state->waiter)
            return;
        ++state->generation;
        std::exchange(state->waiter, {}).resume();
    }

    // Resuming from inside set() would run the waiter's continuation in the middle
    // of whatever set the value.
    static void wake_later(const std::shared_ptr<State>& state, std::uint64_t generation) {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [state, generation] { resume(state, generation); }, Qt::QueuedConnection);
    }

    std::shared_ptr<State> state_;
};

} // namespace vesparo
