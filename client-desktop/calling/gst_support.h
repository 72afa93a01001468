#pragma once

namespace vesparo {

// Initialises GStreamer once and checks that every element calls need exists;
// throws Error naming the missing ones.
void ensure_gstreamer();

// Any thread, after ensure_gstreamer: loads the plugins of a call's elements and
// makes the process's DTLS certificate (an RSA key: about 170 ms), which the
// first peer connection would otherwise do on the thread that makes it. Once.
void warm_up_gstreamer();

} // namespace vesparo
