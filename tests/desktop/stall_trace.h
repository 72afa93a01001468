/*
 * A 2 ms timer in the GUI thread keeps stamping the current time, and a detached thread checks the
 * age of that stamp, writing a line and signalling the GUI thread when it is too old.
 * start_if_asked() must be called from the GUI thread, since it records its caller as the one to
 * signal. The open descriptor doubles as the on switch: while it is -1, mark() writes nothing.
 */
#pragma once
// Diagnostics only: with VESPARO_STALL_TRACE=FILE, a watchdog thread samples the
// GUI thread's stack (by a signal) while its event loop is stalled, into FILE.PID.
// Unwinding inside the signal handler can deadlock when the signal lands in
// dlopen (the loader's lock): a traced run may hang while a library loads.
#include <QTimer>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace vesparo::test {

class StallTrace {
public:
    static void start_if_asked() {
        const char* path = std::getenv("VESPARO_STALL_TRACE");
        if (!path || !*path)
            return;
        const std::string file = std::string(path) + "." + std::to_string(getpid());
        fd() = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd() < 0)
            return;
        // The first backtrace() call may load a library and allocate memory, so it is made here
        // and not first inside the signal handler.
        void* warm[4];
        backtrace(warm, 4);
        struct sigaction sa {};
        sa.sa_handler = &on_signal;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGUSR2, &sa, nullptr);
        // Static, so that the thread and the timer callback can go on using them after this
        // function returns.
        static pthread_t gui = pthread_self();
        static QTimer beat;
        beat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&beat, &QTimer::timeout, [] { last_beat().store(now_ms()); });
        beat.start(2);
        // Stamped before the thread starts; the initial 0 would otherwise look like a huge stall.
        last_beat().store(now_ms());
        std::thread([] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(8));
                const long long late = now_ms() - last_beat().load();
                // A stamp of 1000 read at 1030 is 30 ms late and gets sampled. A long stall is
                // sampled again on each pass, about every 8 ms, until the timer ticks again.
                if (late > 20) {
                    char line[64];
                    const int n =
                        snprintf(line, sizeof line, "@@ stalled %lld ms at %lld\n", late, now_ms());
                    (void)!::write(fd(), line, std::size_t(n));
                    pthread_kill(gui, SIGUSR2);
                }
            }
        }).detach();
    }

    static void mark(const char* what) {
        if (fd() < 0)
            return;
        char line[96];
        const int n = snprintf(line, sizeof line, "@@ mark %s at %lld\n", what, now_ms());
        (void)!::write(fd(), line, std::size_t(n));
    }

private:
    static long long now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    // Atomic because the GUI thread writes it while the watchdog reads it.
    static std::atomic<long long>& last_beat() {
        static std::atomic<long long> v{0};
        return v;
    }
    static int& fd() {
        static int v = -1;
        return v;
    }
    static void on_signal(int) {
        void* frames[48];
        const int n = backtrace(frames, 48);
        // Writes straight to the descriptor without allocating, which matters when the signal
        // interrupts malloc. The "--" line then closes the sample.
        backtrace_symbols_fd(frames, n, fd());
        (void)!::write(fd(), "--\n", 3);
    }
};

} // namespace vesparo::test
