#pragma once
// Drives the Qt event loop from GoogleTest bodies, always with a time limit.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

namespace vesparo::test {

using namespace std::chrono_literals;

// Runs the loop until pred() holds or the limit passes; returns pred().
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    QElapsedTimer clock;
    clock.start();
    while (!pred() && clock.elapsed() < limit.count()) {
        QEventLoop loop;
        QTimer::singleShot(5ms, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return pred();
}

// Runs the loop for a while, handling whatever arrives.
inline void spin_for(std::chrono::milliseconds duration) {
    wait_until([] { return false; }, duration);
}

struct TaskOutcome {
    bool done = false;
    std::exception_ptr error;
};

inline QCoro::Task<> drive(QCoro::Task<> task, std::shared_ptr<TaskOutcome> out) {
    try {
        co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}

// Awaits a task on the event loop; rethrows its failure.
inline void run(QCoro::Task<> task, std::chrono::milliseconds limit = 10s) {
    auto out = std::make_shared<TaskOutcome>();
    drive(std::move(task), out);
    if (!wait_until([&] { return out->done; }, limit))
        throw std::runtime_error("task did not finish within the test's limit");
    if (out->error)
        std::rethrow_exception(out->error);
}

} // namespace vesparo::test
