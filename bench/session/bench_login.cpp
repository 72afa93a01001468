// vesparo-bench-login: sign-up and log-in wall time at the real Argon2id
// limits (4 passes over 1 GiB) through the shared sign-in against the real
// relay on loopback, beside one derivation measured in the same run, and the
// longest stall of the event loop meanwhile. Prints figures, asserts nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "bench_support.h"
#include "kdf_schedule.h"
#include "sign_in.h"
#include "sodium_wrapper.h"

namespace vesparo::bench {
namespace {

const char* schedule_name(KdfSchedule s) {
    return s == KdfSchedule::SideBySide ? "side by side" : "one after the other";
}

// The longest gap between two ticks of a 5 ms timer while it runs.
class StallMeter {
public:
    // The timeout handler captures this, so the meter has to stay where it was built while the
    // timer lives. The clock starts before the timer, so the first tick already has a gap to
    // measure.
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        // restart() returns the milliseconds since the previous tick and starts the next gap in
        // one step. The usual 5 ms interval is counted too, so an idle loop reads about 5, not 0.
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, since_.restart()); });
        since_.start();
        timer_.start(5);
    }
    // Counts the gap still open as well: a stall that lasts up to this call has had no tick to
    // record it.
    qint64 longest() const { return std::max(longest_, since_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

struct Timed {
    qint64 wall_ms;
    qint64 stall_ms;
};

Timed time_sign_in(const Relay& relay, SignInMode mode) {
    SignInRequest request;
    request.user_id = "bench_login";
    request.mode = mode;
    request.passphrase = "bench passphrase";
    SignInOptions options;
    options.session.relay_url = relay.url();
    StallMeter meter;
    QElapsedTimer wall;
    wall.start();
    // run() turns the event loop until the task ends, which lets the meter tick. Dropping the
    // result at once puts its teardown inside the wall time.
    run(sign_in(std::move(request), std::move(options))).reset();
    return {wall.elapsed(), meter.longest()};
}

void login_figures(const Relay& relay) {
    set_kdf_limits(sensitive_kdf_limits());
    std::printf("cores %u, MemAvailable %llu MiB: two derivations %s\n",
                probe_kdf_resources().cores,
                static_cast<unsigned long long>(probe_kdf_resources().available_memory >> 20),
                schedule_name(kdf_schedule_for_this_machine(2)));
    QElapsedTimer one;
    one.start();
    // Called directly, not through run(), so this is the plain cost of one derivation that both
    // sign-ins are divided by.
    derive_vault_key("bench passphrase", random_bytes(KDF_SALT_BYTES));
    const qint64 one_ms = one.elapsed();
    std::printf("one Argon2id derivation (4 passes, 1 GiB): %lld ms\n",
                static_cast<long long>(one_ms));
    // Sign-up goes first because the log-in uses the same user id and passphrase.
    const Timed up = time_sign_in(relay, SignInMode::SignUp);
    const Timed in = time_sign_in(relay, SignInMode::LogIn);
    for (const auto& [name, t] : {std::pair{"sign-up", up}, std::pair{"log-in", in}}) {
        // With 1500 ms for one derivation, a 3000 ms sign-in prints 2.00x. The floor of 1 ms
        // prevents a division by zero.
        std::printf("%s: %lld ms wall, %.2fx one derivation, longest event-loop stall %lld ms\n",
                    name, static_cast<long long>(t.wall_ms),
                    static_cast<double>(t.wall_ms) /
                        static_cast<double>(std::max<qint64>(one_ms, 1)),
                    static_cast<long long>(t.stall_ms));
    }
}

} // namespace
} // namespace vesparo::bench

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::optional<fs::path> home = vesparo::bench::fresh_home("vesparo-bench-login");
    if (!home) {
        return 1;
    }
    const fs::path dir = *home;
    int rc = 0;
    try {
        // Scoped to the try block, so the relay process is stopped before its folder is removed
        // below.
        vesparo::bench::Relay relay(dir);
        vesparo::bench::login_figures(relay);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesparo-bench-login: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
