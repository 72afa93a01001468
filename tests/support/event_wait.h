#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace vesparo::test {

// Waits for the next events, at most about 10 ms. processEvents with a time limit
// drops WaitForMoreEvents and never waits, so a loop over it spins a whole core
// and starves the media threads and child processes under test.
inline void process_next_events() {
    QTimer tick;
    tick.start(10);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// Runs the event loop until `pred` holds or `limit` has passed; true if it holds.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() >= limit.count()) {
            return false;
        }
        process_next_events();
    }
    return true;
}

} // namespace vesparo::test
