/*
 * Turns on loss reporting in the rtpbin found inside webrtcbin and, when the environment asks for
 * it, discards random packets ahead of its jitter buffers. The share is read once per
 * watch_receive_path() call and travels as a heap copy, first to the signal handler, then to a
 * probe on the sink pad of each new jitter buffer. Dropping at that point makes the loss look to
 * the jitter buffer like one on the network.
 */
#include <gst/gst.h>

#include "receive_loss.h"

#include "call_log.h"

#include <cstdlib>
#include <random>
#include <string>

namespace vesparo {
namespace {

double read_share() {
    const char* text = std::getenv(TEST_RECEIVE_LOSS_ENV);
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const double percent = std::strtod(text, &end);
    // The range test is negated so that "nan", which strtod accepts, is refused too. "5%" is
    // refused because end stops at the percent sign.
    if (end == text || *end != '\0' || !(percent >= 0 && percent <= 100)) {
        call_log_error(std::string("[calling] ignoring ") + TEST_RECEIVE_LOSS_ENV + "=" + text +
                       ": not a percentage from 0 to 100");
        return 0;
    }
    call_log_error(std::string("[calling] WARNING: test switch ") + TEST_RECEIVE_LOSS_ENV +
                   " drops " + text + " % of received RTP packets");
    return percent / 100;
}

void free_share(gpointer data) {
    delete static_cast<double*>(data);
}

bool lose_one(double share) {
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::bernoulli_distribution(share)(generator);
}

GstPadProbeReturn drop_some(GstPad*, GstPadProbeInfo* info, gpointer data) {
    const double share = *static_cast<const double*>(data);
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
        return lose_one(share) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        // Making the list writable gives up the probe's reference and may return a copy, so the
        // result has to go back into info->data below.
        GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        // Backwards, so that a removal does not shift the buffers still to be visited: a list of
        // three is tried at 2, 1, 0.
        for (guint i = gst_buffer_list_length(list); i > 0; --i)
            if (lose_one(share))
                gst_buffer_list_remove(list, i - 1, 1);
        info->data = list;
    }
    return GST_PAD_PROBE_OK;
}

// Streaming thread of rtpbin: a jitter buffer for a new stream.
void on_new_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer data) {
    GstPad* sink = gst_element_get_static_pad(jitterbuffer, "sink");
    if (!sink)
        return;
    // The probe owns a separate copy of the share, freed when the probe goes, so it does not
    // depend on how long the handler's copy lives.
    gst_pad_add_probe(
        sink,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        drop_some, new double(*static_cast<const double*>(data)), free_share);
    gst_object_unref(sink);
}

GstElement* find_rtpbin(GstElement* webrtc) {
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    GstElement* found = nullptr;
    while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_strcmp0(GST_OBJECT_NAME(factory), "rtpbin") == 0)
            found = GST_ELEMENT(gst_object_ref(element));
        // Drops the value's own reference to the element, hence the extra one taken for a match,
        // which the caller must release.
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return found;
}

} // namespace

double test_receive_loss_share() {
    return read_share();
}

void watch_receive_path(GstElement* webrtc) {
    GstElement* rtpbin = find_rtpbin(webrtc);
    if (!rtpbin) {
        call_log_error("[calling] no rtpbin inside webrtcbin: lost packets go unnoticed");
        return;
    }
    // A lost packet becomes a gap event, from which the Opus decoder conceals the
    // missing frame or rebuilds it from the next packet's FEC data.
    g_object_set(rtpbin, "do-lost", TRUE, nullptr);
    if (const double share = test_receive_loss_share(); share > 0)
        g_signal_connect_data(
            rtpbin, "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), new double(share),
            [](gpointer data, GClosure*) { free_share(data); }, GConnectFlags{});
    gst_object_unref(rtpbin);
}

} // namespace vesparo
