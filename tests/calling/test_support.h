#pragma once
#include "event_wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace vesparo::testing_support {

using vesparo::test::process_next_events;

// Runs the event loop until `done` holds or `limit` passes; returns whether it held.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vesparo::test::wait_until(done, limit);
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

// Records the default sink's monitor ("speakers") as 48 kHz mono (or interleaved
// `channels`) until `span` of audio has arrived (at most 10 s of waiting).
inline std::vector<int16_t> record_speakers(std::chrono::milliseconds span, int channels = 1) {
    QProcess rec;
    rec.start("parec",
              {"--device=speakers.monitor", "--rate=48000", QString("--channels=%1").arg(channels),
               "--format=s16le", "--latency-msec=10", "--raw"});
    if (!rec.waitForStarted(3000))
        return {};
    const qint64 wanted = 48000 * 2 * channels * span.count() / 1000;
    QByteArray raw;
    run_until(
        [&] {
            raw += rec.readAllStandardOutput();
            return raw.size() >= wanted;
        },
        std::chrono::seconds(10));
    rec.terminate();
    rec.waitForFinished(3000);
    std::vector<int16_t> out(static_cast<size_t>(raw.size()) / 2);
    std::memcpy(out.data(), raw.constData(), out.size() * 2);
    return out;
}

} // namespace vesparo::testing_support
