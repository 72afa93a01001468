#pragma once
// The longest stall of the event loop while it runs: a repeating timer notes the
// largest gap between its ticks beyond its interval. Test programs report it.
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace vesparo::test {

class StallProbe {
public:
    static constexpr int INTERVAL_MS = 5;

    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(INTERVAL_MS);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        longest_ms_ = 0;
        clock_.start();
        timer_.start();
    }
    void stop() {
        tick();
        timer_.stop();
    }
    bool running() const { return timer_.isActive(); }
    qint64 longest_ms() const { return longest_ms_; }

private:
    void tick() {
        const qint64 gap = clock_.restart();
        longest_ms_ = std::max(longest_ms_, gap - INTERVAL_MS);
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ms_ = 0;
};

} // namespace vesparo::test
