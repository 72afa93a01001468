#include "gst_support.h"

#include "error.h"

#include <gst/gst.h>
#include <mutex>
#include <string>

namespace vesparo {
namespace {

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

} // namespace

void ensure_gstreamer() {
    static std::once_flag once;
    static std::string missing;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        for (const auto& n : NEEDED) {
            GstElementFactory* f = gst_element_factory_find(n[0]);
            if (f) {
                gst_object_unref(f);
                continue;
            }
            missing += (missing.empty() ? "" : ", ") + std::string(n[0]) + " (plugin " + n[1] + ")";
        }
    });
    if (!missing.empty())
        throw Error("GStreamer elements missing: " + missing);
}

} // namespace vesparo
