// Figures of real calls between two call managers on 127.0.0.1: time from
// start_call to "connected", audio latency from the caller's capture to the
// callee's playback callback, and CPU use during a 640x480 call; then connect time
// and latency again with both peers behind TURN (a coturn started here, relay-only ICE).
// Run it through scripts/call-test-env.sh (loopback-only namespace, PulseAudio, STUN).
#include "call_manager.h"
#include "event_wait.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>

using namespace vesparo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Silence for 3 s, then a tone; 20 ms frames so the tone starts on a frame boundary.
const char* const BURST = "aevalsrc=exprs=if(gte(t\\,3)\\,0.5*sin(2*PI*440*t)\\,0):s=48000:n=960";
// This is the callee's capture input, so sound travels in one direction and the tone the callee
// plays can only have come from the caller.
const char* const SILENCE = "anullsrc=r=48000:cl=mono";
const char* const PATTERN = "testsrc=size=640x480:rate=30";
// Has to equal the 3 in BURST, because the capture probe recognises the tone by comparing a
// frame's pts with this value.
constexpr double TONE_AT = 3.0;

// Waits for events rather than polling: a busy GUI thread would inflate the CPU
// figure and starve the audio callback thread.
using vesparo::test::wait_until;

// The predicate never holds, so the wait runs its full span while events are still handled and
// both calls keep going.
void spin(std::chrono::milliseconds span) {
    wait_until([] { return false; }, span);
}

// One end of a call. The callbacks given to the manager capture this, so a Side has to stay at the
// address where it was constructed.
struct Side {
    std::unique_ptr<CallManager> manager;
    // Assigned by one_call after construction and before the call starts; a message sent while it
    // is empty is dropped.
    std::function<void(const std::string&, const std::string&)> deliver;
    bool connected = false;
    bool ended = false;
    Clock::time_point connected_at;

    explicit Side(const std::vector<TurnServer>& turn) {
        // The sender passes the message straight to deliver and finishes without suspending, so
        // signalling between the two sides adds no network time.
        manager = std::make_unique<CallManager>(
            [this](std::string kind, std::string, std::string payload) -> QCoro::Task<> {
                if (deliver)
                    deliver(kind, payload);
                co_return;
            },
            nullptr, [this] { ended = true; },
            [this](const std::string& s) {
                // Only the first "connected" counts; a later repeat leaves connected_at unchanged.
                if (s == "connected" && !connected) {
                    connected = true;
                    connected_at = Clock::now();
                }
            });
        // With FFmpeg's lavfi input the source strings above are opened as filter graphs instead
        // of device names, so no microphone or camera is needed.
        manager->set_capture_input_format("lavfi");
        // An empty list means a direct call. The provider captures its own copy of the list, since
        // the parameter is a reference that may be gone when the provider runs.
        if (!turn.empty()) {
            manager->set_turn_provider([turn] { return turn; });
            manager->set_relay_only_for_testing(true);
        }
    }
};

// Results of one call. A figure of -1 was not reached, and run_calls leaves it out of the medians.
struct Run {
    double connect_s = -1;
    // From start_call: the capture devices open, and the offer handed to signalling.
    double capture_s = -1;
    double offer_s = -1;
    double latency_ms = -1;
    double cpu_percent_total = -1;
    long callbacks = 0; // during the glitch window
    long dry_callbacks = 0;
};

// The tone never holds this many zero samples in a row; a callback that ends with
// them found the queue empty and filled silence.
constexpr unsigned long DRY_RUN_SAMPLES = 48;
constexpr auto GLITCH_WINDOW = 3s;

// User plus system time of the whole process since it started, in microseconds: 1.5 s user and
// 0.25 s system give 1750000. Only the difference between two readings says anything about a call.
long cpu_us() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000L + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

// Runs one call between two fresh managers. The probes and deliver functions are in place before
// start_call, since the offer and the first audio frame may come soon after it.
Run one_call(bool measure_cpu, const std::vector<TurnServer>& turn) {
    Run run;
    Side caller(turn), callee(turn);
    // Atomic because the audio probes run outside the main thread, which polls these values. Zero
    // stands for "not seen yet" in both time stamps.
    std::atomic<long long> tone_sent_ns{0}, tone_heard_ns{0};
    std::atomic<bool> counting{false};
    std::atomic<long> callbacks{0}, dry{0};
    const auto start = Clock::now();
    auto since_start = [&start] {
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    caller.manager->set_player_observer([&](MediaPlayer& player) {
        run.capture_s = since_start();
        player.set_audio_probe([&](double pts) {
            // A frame is 960/48000 = 0.02 s, so frame 150 starts at 3.0 s. The small tolerance
            // keeps a pts rounded to just below 3.0 from being missed, which would make the
            // latency look 20 ms shorter.
            if (pts >= TONE_AT - 1e-6 && tone_sent_ns == 0)
                tone_sent_ns = Clock::now().time_since_epoch().count();
        });
    });
    callee.manager->set_audio_sink_observer([&](AudioSink& sink) {
        sink.set_callback_probe([&](const int16_t* out, unsigned long frames, int ch) {
            // While counting, a callback is checked only for running dry; the search for the tone
            // is over by then.
            if (counting) {
                const unsigned long n = frames * ch;
                unsigned long zeros = 0;
                // Counts zeros backwards from the end, since silence filled in after the queue
                // emptied sits at the tail.
                while (zeros < n && out[n - 1 - zeros] == 0)
                    ++zeros;
                ++callbacks;
                // The limit is per channel: 48 samples in mono, 96 in interleaved stereo. A buffer
                // shorter than the limit counts as dry only when it is zero throughout.
                if (zeros >= std::min(n, DRY_RUN_SAMPLES * ch))
                    ++dry;
                return;
            }
            if (tone_heard_ns != 0 || tone_sent_ns == 0)
                return;
            // The tone's peak is about 16384 (0.5 of full scale), so 4000 is crossed within the
            // first few samples of a clean sine, while faint noise stays below it. The time taken
            // is that of the callback, not of the sample within it.
            for (unsigned long i = 0; i < frames * ch; ++i)
                if (out[i] > 4000 || out[i] < -4000) {
                    tone_heard_ns = Clock::now().time_since_epoch().count();
                    return;
                }
        });
    });
    // The kind is not looked at: what the caller sends is handled as the offer, and what the
    // callee sends as the answer.
    caller.deliver = [&](const std::string&, const std::string& payload) {
        run.offer_s = since_start();
        spawn_call_task(callee.manager->handle_offer("alice", payload, std::string(SILENCE),
                                                     std::string(PATTERN), std::nullopt),
                        "handle_offer");
    };
    callee.deliver = [&](const std::string&, const std::string& payload) {
        spawn_call_task(caller.manager->handle_answer(payload), "handle_answer");
    };
    spawn_call_task(caller.manager->start_call("bob", std::string(BURST), std::string(PATTERN),
                                               std::nullopt, true),
                    "start_call");
    // On a timeout connect_s, latency and CPU stay at -1, but both calls are still ended below.
    if (!wait_until([&] { return caller.connected && callee.connected; }, 20s)) {
        std::printf("call did not connect\n");
    } else {
        run.connect_s = std::chrono::duration<double>(caller.connected_at - start).count();
        // The tone starts 3 s into the capture, so the limit has to be well above that.
        wait_until([&] { return tone_heard_ns != 0; }, 8s);
        if (tone_heard_ns && tone_sent_ns) {
            // Both stamps come from the same steady clock in one process, so no offset has to be
            // removed; 45000000 ns become 45.0 ms.
            run.latency_ms = (tone_heard_ns - tone_sent_ns) / 1e6;
            spin(200ms); // into the tone proper
            counting = true;
            spin(GLITCH_WINDOW);
            counting = false;
            run.callbacks = callbacks;
            run.dry_callbacks = dry;
        }
        if (measure_cpu) {
            spin(1s); // past the start-up burst
            const long cpu0 = cpu_us();
            const auto wall0 = Clock::now();
            spin(10s);
            const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
            // Microseconds / 1e4 / seconds gives percent of one core: 2500000 us over 10 s is 250
            // / 10 = 25 %. The wall time is measured because spin may overrun its span.
            run.cpu_percent_total = (cpu_us() - cpu0) / 1e4 / wall;
        }
    }
    // The probes refer to this function's locals, so both calls are ended and the remaining events
    // handled before those go out of scope.
    QCoro::waitFor(caller.manager->end_call());
    QCoro::waitFor(callee.manager->end_call());
    spin(300ms);
    return run;
}

// Takes a copy, so the caller's order is kept. An even count gives the upper middle value: {1, 2,
// 3, 4} gives 3. An empty list gives -1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// coturn on 127.0.0.1 with the shared-secret scheme, killed by its PID at the end.
constexpr int TURN_PORT = 3479;
// Used twice, as the server's argument and as the HMAC key in servers(); the two must agree or the
// server rejects the credentials.
const char* const TURN_SECRET = "bench-turn-secret";

class Coturn {
public:
    explicit Coturn(const QString& dir) {
        const QString config = dir + "/turnserver.conf";
        QFile(config).open(QIODevice::WriteOnly); // empty: the machine's own is not read
        proc_.setStandardOutputFile(dir + "/turn.log");
        proc_.start("turnserver", {"-c",
                                   config,
                                   "-L",
                                   "127.0.0.1",
                                   "-p",
                                   QString::number(TURN_PORT),
                                   "--use-auth-secret",
                                   QString("--static-auth-secret=") + TURN_SECRET,
                                   "-r",
                                   "vesparo.bench",
                                   "--no-cli",
                                   "--no-tls",
                                   "--no-dtls",
                                   "--userdb",
                                   dir + "/turn.db",
                                   "--pidfile",
                                   dir + "/turn.pid",
                                   "--allow-loopback-peers",
                                   "--log-file=stdout",
                                   "--simple-log"});
        // A started process may not be listening yet, so TCP connections are tried, each for up to
        // 100 ms, until one succeeds or 10 s pass.
        ready_ = proc_.waitForStarted(5000) && wait_until(
                                                   [] {
                                                       QTcpSocket s;
                                                       s.connectToHost("127.0.0.1", TURN_PORT);
                                                       return s.waitForConnected(100);
                                                   },
                                                   10s);
    }
    ~Coturn() {
        // processId() is 0 when nothing is running, and kill(0, ...) would signal this program's
        // own process group.
        if (proc_.processId() > 0)
            ::kill(static_cast<pid_t>(proc_.processId()), SIGKILL);
        proc_.waitForFinished(5000);
    }
    bool ready() const { return ready_; }
    // Credentials as the relay issues them: "<expiry>:<user>", Base64(HMAC-SHA1).
    std::vector<TurnServer> servers(const std::string& user) const {
        // The name carries its expiry, one hour ahead: at 1700000000 it is "1700003600:bench". One
        // set serves every relayed call, so the hour has to cover them all.
        const std::string name = std::to_string(std::time(nullptr) + 3600) + ":" + user;
        const QByteArray mac = QMessageAuthenticationCode::hash(
            QByteArray::fromStdString(name), TURN_SECRET, QCryptographicHash::Sha1);
        return {
            {"turn:127.0.0.1:" + std::to_string(TURN_PORT), name, mac.toBase64().toStdString()}};
    }

private:
    QProcess proc_;
    bool ready_ = false;
};

struct Figures {
    std::vector<double> connect, latency, capture, offer;
    double cpu = -1;
    long callbacks = 0, dry = 0;
};

Figures run_calls(int calls, const std::vector<TurnServer>& turn, bool measure_cpu) {
    Figures f;
    for (int i = 0; i < calls; ++i) {
        // CPU is measured in the first call only, since it adds about 11 s to a call.
        const Run r = one_call(measure_cpu && i == 0, turn);
        // Each figure is filtered on its own, so the lists can differ in length; print_span shows
        // how many calls stand behind each one.
        if (r.connect_s >= 0)
            f.connect.push_back(r.connect_s);
        if (r.latency_ms >= 0)
            f.latency.push_back(r.latency_ms);
        if (r.capture_s >= 0)
            f.capture.push_back(r.capture_s);
        if (r.offer_s >= 0)
            f.offer.push_back(r.offer_s);
        if (r.cpu_percent_total >= 0)
            f.cpu = r.cpu_percent_total;
        f.callbacks += r.callbacks;
        f.dry += r.dry_callbacks;
        std::printf("call %d: start_call->connected %.3f s, capture->callee callback %.1f ms, "
                    "%ld of %ld callbacks ran dry\n",
                    i + 1, r.connect_s, r.latency_ms, r.dry_callbacks, r.callbacks);
    }
    return f;
}

void print_span(const char* what, const std::vector<double>& v, const char* unit, int digits) {
    std::printf("%s, %zu calls: median %.*f %s, min %.*f %s, max %.*f %s\n", what, v.size(), digits,
                median(v), unit, digits, v.empty() ? -1 : *std::min_element(v.begin(), v.end()),
                unit, digits, v.empty() ? -1 : *std::max_element(v.begin(), v.end()), unit);
}

void report(const char* label, const Figures& f) {
    std::printf("\n%s\n", label);
    print_span("start_call -> capture devices open (caller)", f.capture, "s", 3);
    print_span("start_call -> offer sent (caller)", f.offer, "s", 3);
    print_span("start_call -> connected (caller)", f.connect, "s", 3);
    print_span("audio latency, caller capture -> callee PortAudio callback", f.latency, "ms", 1);
    std::printf("callee callbacks that ran out of audio during the tone (%lld s per call): %ld of "
                "%ld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(GLITCH_WINDOW).count()),
                f.dry, f.callbacks);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!std::getenv("VESPARO_CALL_ENV")) {
        std::fprintf(stderr, "run through scripts/call-test-env.sh %s\n", argv[0]);
        return 2;
    }
    PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
    // Text that is not a number parses as 0 and is raised to one call; without an argument five
    // are made.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Figures direct = run_calls(calls, {}, true);

    std::printf("\nwith both peers behind TURN (coturn on 127.0.0.1, relay-only ICE):\n");
    QTemporaryDir dir;
    Figures relayed;
    {
        // The inner scope ends coturn before the report is printed and while its directory still
        // exists. If it does not start, relayed stays empty and its lines show 0 calls and -1.
        Coturn coturn(dir.path());
        if (coturn.ready())
            relayed = run_calls(calls, coturn.servers("bench"), false);
        else
            std::printf("turnserver did not start; see %s/turn.log\n", qPrintable(dir.path()));
    }

    report("direct (host candidates, STUN):", direct);
    std::printf("CPU during a 640x480@30 VP8 + Opus call, both sides in one process: %.1f %% of "
                "one core in total, about %.1f %% per side\n",
                direct.cpu, direct.cpu / 2);
    report("behind TURN (relay-only ICE through coturn):", relayed);
    return 0;
}
