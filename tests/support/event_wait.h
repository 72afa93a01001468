#pragma once
#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>

namespace vesparo::test {

// Spins the event loop until `pred` holds or `limit` has passed; true if it holds.
// Waits for events between checks rather than busy-looping.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() >= limit.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

} // namespace vesparo::test
