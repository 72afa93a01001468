/*
 * Wraps a local track's raw frames in GStreamer buffers and pushes them into an appsrc. The kind
 * picks the audio or video variant, whose callback runs per frame: it sets new caps first if the
 * format differs from the last one, then pushes a copy of the frame. The last format sits in a
 * shared object held by the callback, so copies of one consumer agree on it.
 */
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "appsrc_feed.h"

#include <memory>

namespace vesparo {
namespace {

// The format last set as the appsrc's caps: rate and channels, or width and height.
struct FeedFormat {
    int first = 0;
    int second = 0;

    // True when (a, b) differs from the last format, which it then becomes.
    bool changes_to(int a, int b) {
        // Both fields start at 0, so a first frame of, say, 48000 Hz and 2 channels counts as a
        // change and sets the caps before its buffer goes in.
        if (a == first && b == second)
            return false;
        first = a;
        second = b;
        return true;
    }
};

void set_caps_and_unref(GstElement* appsrc, GstCaps* caps) {
    // The appsrc takes its own reference, so ours must be dropped or each format change would leak
    // one.
    gst_app_src_set_caps(GST_APP_SRC(appsrc), caps);
    gst_caps_unref(caps);
}

LocalTrack::Consumer audio_feed(GstElement* appsrc) {
    auto format = std::make_shared<FeedFormat>();
    LocalTrack::Consumer consumer;
    consumer.audio = [appsrc, format](const RawAudio& f) {
        if (format->changes_to(f.sample_rate, f.channels))
            set_caps_and_unref(appsrc,
                               gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE",
                                                   "layout", G_TYPE_STRING, "interleaved", "rate",
                                                   G_TYPE_INT, f.sample_rate, "channels",
                                                   G_TYPE_INT, f.channels, nullptr));
        // The size is in bytes: 960 samples make 1920.
        GstBuffer* buf =
            gst_buffer_new_memdup(f.samples.data(), f.samples.size() * sizeof(int16_t));
        // The push takes over the buffer, so it is not unreferenced here.
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
    };
    return consumer;
}

LocalTrack::Consumer video_feed(GstElement* appsrc) {
    auto format = std::make_shared<FeedFormat>();
    LocalTrack::Consumer consumer;
    consumer.video = [appsrc, format](const RawVideo& f) {
        if (format->changes_to(f.width, f.height))
            set_caps_and_unref(
                appsrc, gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                            G_TYPE_INT, f.width, "height", G_TYPE_INT, f.height,
                                            "framerate", GST_TYPE_FRACTION, 30, 1, nullptr));
        GstBuffer* buf = gst_buffer_new_memdup(f.i420.data(), f.i420.size());
        gst_app_src_push_buffer(GST_APP_SRC(appsrc), buf);
    };
    return consumer;
}

} // namespace

unsigned long long appsrc_capacity(LocalTrack::Kind kind) {
    // I420 takes 3/2 bytes per pixel, so 640 x 480 is 460800 bytes and two such frames are 921600.
    return kind == LocalTrack::Kind::Audio ? 12288ull : 2ull * 640 * 480 * 3 / 2;
}

LocalTrack::Consumer appsrc_feed(LocalTrack::Kind kind, GstElement* appsrc) {
    return kind == LocalTrack::Kind::Audio ? audio_feed(appsrc) : video_feed(appsrc);
}

} // namespace vesparo
