#include "key_derivation.h"

#include <exception>
#include <memory>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "one_shot.h"

namespace vesparo {

namespace {

using KeysShot = OneShot<std::shared_ptr<DerivedKeys>>;

// Runs `call` on the event loop's thread; dropped once the application is gone.
template <class F> void post_to_loop(F call) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    }
}

void derive_on_worker(std::shared_ptr<KeysShot> shot, std::string passphrase,
                      std::vector<Bytes> salts, KdfSchedule schedule, KdfProgress progress) {
    // Counted where the reports arrive: two workers' posts may overtake each other.
    auto arrived = std::make_shared<size_t>(0);
    auto report = [progress, arrived](size_t, size_t total) {
        if (progress) {
            post_to_loop([progress, arrived, total] { progress(++*arrived, total); });
        }
    };
    try {
        auto keys = std::make_shared<DerivedKeys>(derive_keys(passphrase, salts, schedule, report));
        secure_wipe(passphrase);
        KeysShot::complete_later(shot, std::move(keys));
    } catch (const std::exception& e) {
        secure_wipe(passphrase);
        post_to_loop([shot, message = std::string(e.what())] { shot->fail(message); });
    }
}

} // namespace

QCoro::Task<std::shared_ptr<DerivedKeys>>
derive_keys_off_thread(std::string passphrase, std::vector<Bytes> salts, KdfProgress progress) {
    auto shot = std::make_shared<KeysShot>();
    const KdfSchedule schedule = kdf_schedule_for_this_machine(salts.size());
    if (progress) {
        progress(0, salts.size());
    }
    // Detached: the thread owns all it uses, and a caller that is gone by the
    // time it ends finds only the one-shot.
    std::thread(derive_on_worker, shot, std::move(passphrase), std::move(salts), schedule,
                std::move(progress))
        .detach();
    co_return co_await KeysShot::wait(shot, KDF_WAIT_LIMIT);
}

} // namespace vesparo
