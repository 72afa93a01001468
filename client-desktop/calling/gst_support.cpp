/*
 * Checks that GStreamer has the elements calls need, loads them ahead of the first call and runs
 * other GStreamer work on threads. The warm-up and the work threads are kept in process-wide state
 * and joined when the Qt application ends, or at the latest when that state is destroyed. A waiter
 * learns of the warm-up's end through a shared one-shot, which outlives either side.
 */
#include "gst_support.h"

#include "call_log.h"
#include "error.h"
#include "one_shot.h"
#include "openssl_exit.h"

#include <QCoreApplication>
#include <atomic>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesparo {
namespace {

// Before main: programs that load this library at start do calls.
[[maybe_unused]] const bool openssl_kept = keep_openssl_through_exit();

// element -> plugin that provides it
const char* const NEEDED[][2] = {
    {"webrtcbin", "webrtc"},
    {"dtlssrtpenc", "dtls"},
    {"srtpenc", "srtp"},
    {"sctpenc", "sctp"},
    {"nicesrc", "nice"},
    {"opusenc", "opus"},
    {"opusdec", "opus"},
    {"vp8enc", "vpx"},
    {"vp8dec", "vpx"},
    {"rtpopuspay", "rtp"},
    {"rtpvp8depay", "rtp"},
    {"rtpbin", "rtpmanager"},
    {"videoconvert", "videoconvertscale"},
    {"audioconvert", "audioconvert"},
    {"audioresample", "audioresample"},
    {"appsrc", "app"},
    {"appsink", "app"},
    {"queue", "coreelements"},
};

// The warm-up thread of the process. Touched on the GUI thread only; `done`
// completes there too.
struct WarmUp {
    std::thread thread;
    // Null until a warm-up is started, so it also marks that one was.
    std::shared_ptr<OneShot<bool>> done;
    // Destroying a thread that is still joinable would terminate the process.
    ~WarmUp() { join(); }
    void join() {
        if (thread.joinable())
            thread.join();
    }
};

WarmUp& warm_up_state() {
    static WarmUp state;
    return state;
}

void join_warm_up() {
    warm_up_state().join();
}

// Threads of run_gst_work, each with its "finished" flag. GUI thread only.
struct GstWork {
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Job> jobs;
    bool join_registered = false;
    ~GstWork() { join_all(); }
    void join_all() {
        for (Job& j : jobs)
            j.thread.join();
        jobs.clear();
        // Qt runs a post routine once, so work started under a later application must register
        // again.
        join_registered = false;
    }
    // Joins (at once) the threads that have ended, so the list stays short.
    void prune() {
        // The flag is set after the work returns, so joining here waits only for the thread's last
        // moments.
        std::erase_if(jobs, [](Job& j) {
            if (!*j.finished)
                return false;
            j.thread.join();
            return true;
        });
    }
};

GstWork& gst_work_state() {
    static GstWork state;
    return state;
}

void join_gst_work() {
    gst_work_state().join_all();
}

} // namespace

// The lookup runs once, but its result is kept: with elements missing, every later call throws the
// same message, such as "vp8enc (plugin vpx), vp8dec (plugin vpx)" after its prefix.
void ensure_gstreamer() {
    static std::once_flag once;
    static std::string missing;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        for (const auto& n : NEEDED) {
            GstElementFactory* f = gst_element_factory_find(n[0]);
            if (f) {
                // The lookup hands over a reference, which is given back here.
                gst_object_unref(f);
                continue;
            }
            missing += (missing.empty() ? "" : ", ") + std::string(n[0]) + " (plugin " + n[1] + ")";
        }
    });
    if (!missing.empty())
        throw Error("GStreamer elements missing: " + missing);
}

// Making an element loads its plugin, so each is made once and dropped. GStreamer must be
// initialised before this.
void warm_up_gstreamer() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const auto& n : NEEDED) {
            // A new element's reference is floating; sinking it first makes it an owned one that
            // the unref can release.
            if (GstElement* e = gst_element_factory_make(n[0], nullptr))
                gst_object_unref(gst_object_ref_sink(e));
        }
        // A DTLS decoder made without a certificate of its own makes the one all
        // later connections share.
        if (GstElement* e = gst_element_factory_make("dtlssrtpdec", nullptr))
            gst_object_unref(gst_object_ref_sink(e));
    });
}

void start_gstreamer_warm_up() {
    WarmUp& state = warm_up_state();
    // One warm-up per process: a failed one is not tried again. Without an application there would
    // be nothing to run the join.
    if (state.done || !QCoreApplication::instance())
        return;
    state.done = std::make_shared<OneShot<bool>>();
    // Before the thread starts: whatever ends the application joins it first.
    qAddPostRoutine(join_warm_up);
    state.thread = std::thread([done = state.done] {
        try {
            ensure_gstreamer();
            warm_up_gstreamer();
        } catch (const std::exception& e) {
            call_log_line(std::string("[calling] GStreamer warm-up failed: ") + e.what());
        }
        // Reached after a caught failure too, so a waiter is released instead of sitting out its
        // time-out.
        OneShot<bool>::complete_later(done, true);
    });
}

// Without a Qt application the work runs on the caller's thread and is done on return; otherwise
// this returns at once. The work must not throw, as an exception leaving a thread ends the
// process.
void run_gst_work(std::function<void()> work) {
    if (!QCoreApplication::instance()) {
        work();
        return;
    }
    GstWork& state = gst_work_state();
    state.prune();
    if (!state.join_registered) {
        qAddPostRoutine(join_gst_work);
        state.join_registered = true;
    }
    // Shared with the thread, so the flag stays put when the list of jobs moves its entries.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    state.jobs.push_back({std::thread([work = std::move(work), finished] {
                              work();
                              *finished = true;
                          }),
                          finished});
}

// False when no warm-up was started or it has not ended within `timeout`; the warm-up itself runs
// on after a time-out.
QCoro::Task<bool> gstreamer_warmed_up(std::chrono::milliseconds timeout) {
    const std::shared_ptr<OneShot<bool>> done = warm_up_state().done;
    if (!done)
        co_return false;
    try {
        co_return co_await OneShot<bool>::wait(done, timeout);
    } catch (const TimeoutError&) {
        co_return false;
    }
}

} // namespace vesparo
