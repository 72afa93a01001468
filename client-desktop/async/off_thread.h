#pragma once
// Runs blocking work (device probes, opening a capture device) on a thread of its
// own and awaits its result on the event loop with a time-out, so the GUI thread
// never waits on it. The thread is detached: work that outlives the time-out
// finishes on its own and its result is dropped on the event loop's thread.
#include "one_shot.h"

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vesparo {

// From any thread: fails `shot` on the event loop's thread.
template <class T> void fail_later(std::shared_ptr<OneShot<T>> shot, std::string message) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            app, [shot, m = std::move(message)]() mutable { shot->fail(std::move(m)); },
            Qt::QueuedConnection);
    }
}

// The result of `work`, or its exception's message as Error, or TimeoutError
// after `timeout`. T must be copyable (shared_ptr for objects that own threads).
template <class T>
QCoro::Task<T> run_off_thread(std::function<T()> work, std::chrono::milliseconds timeout) {
    auto shot = std::make_shared<OneShot<T>>();
    std::thread([shot, work = std::move(work)] {
        try {
            OneShot<T>::complete_later(shot, work());
        } catch (const std::exception& e) {
            fail_later(shot, e.what());
        } catch (...) {
            fail_later(shot, "unknown failure");
        }
    }).detach();
    co_return co_await OneShot<T>::wait(shot, timeout);
}

} // namespace vesparo
