#pragma once
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace vesparo {

// Initialises GStreamer once and checks that every element calls need exists;
// throws Error naming the missing ones.
void ensure_gstreamer();

// Any thread, after ensure_gstreamer: loads the plugins of a call's elements and
// makes the process's DTLS certificate (an RSA key: about 170 ms), which the
// first peer connection would otherwise do on the thread that makes it. Once.
void warm_up_gstreamer();

// GUI thread: runs ensure_gstreamer and warm_up_gstreamer on a thread of their
// own, once per process. The thread is joined when the application object goes
// (and at exit at the latest), so no DTLS/OpenSSL work outlives the process's
// teardown. Does nothing without an application object.
void start_gstreamer_warm_up();

// GUI thread: runs `work` (GStreamer work that joins its threads, such as
// stopping a pipeline) on a thread of its own. Every such thread is joined when
// the application object goes, so none is still running while the process exits.
// `work` must not touch objects that may be gone by then: give it its own
// references. Without an application object it runs `work` here.
void run_gst_work(std::function<void()> work);

// GUI thread: true once the warm-up has ended; false when it did not start or
// has not ended within `timeout`.
QCoro::Task<bool> gstreamer_warmed_up(std::chrono::milliseconds timeout);

} // namespace vesparo
