#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vesparo::testing_support {

// Waits for the next event, at most about 10 ms. processEvents with a time limit
// never waits, and a busy loop here would starve the media threads under test.
inline void process_next_events() {
    QTimer tick;
    tick.start(10);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= limit.count())
            return false;
        process_next_events();
    }
    return true;
}

// Lets queued work (including deferred deletes) run for a while.
inline void spin(std::chrono::milliseconds span) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < span.count()) {
        process_next_events();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace vesparo::testing_support
