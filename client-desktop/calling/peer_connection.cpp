// GLib headers name struct members "signals"; they come before any Qt header.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include "peer_connection.h"

#include "appsrc_feed.h"
#include "call_log.h"
#include "calling_constants.h"
#include "error.h"
#include "gst_support.h"
#include "receive_loss.h"
#include "rtp_codecs.h"
#include "sdp_msid.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vesparo {
namespace {

// This pair is process-wide and shared by every connection. The address is read once, while a
// connection is being constructed, so changing it later does not touch connections that already
// exist.
std::mutex extra_address_mutex;
std::string extra_address;

// What goes out on the data channels to show that this side is alive.
constexpr const char* HEARTBEAT_MESSAGE = "heartbeat";

// Silence is measured on the steady clock so that a change of the system time cannot make a live
// peer look lost. A plain integer is returned because it has to fit the atomic last_heard_ns_.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// These texts also steer the code: heartbeat_tick and on_channel_close compare the stored state
// with "connected", so a changed spelling here would silently switch both off.
const char* connection_state_text(GstWebRTCPeerConnectionState s) {
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
        return "new";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return "connecting";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return "connected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return "disconnected";
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return "failed";
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return "closed";
    }
    // Reached only for a value outside the cases above. Leaving out a default label lets the
    // compiler warn when the enum gains a member.
    return "new";
}

const char* gathering_state_text(GstWebRTCICEGatheringState s) {
    switch (s) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
        return "new";
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
        return "gathering";
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
        return "complete";
    }
    return "new";
}

// TRUE asks GStreamer to expose unlinked pads of the description as ghost pads on the bin. A chain
// that starts with "queue" and ends in an appsink thus gets one pad named "sink", which the
// linking code fetches by that name.
GstElement* parse_bin(const std::string& description) {
    GError* err = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description.c_str(), TRUE, &err);
    if (!bin) {
        // The text is copied before the error is freed, as the exception outlives it.
        std::string message = err ? err->message : "unknown error";
        g_clear_error(&err);
        throw Error("cannot build media branch: " + message);
    }
    // The parser may report a recoverable problem and still return a bin, so the error can be set
    // on success too.
    g_clear_error(&err);
    return bin;
}

// Runs on whichever thread posted the message, often a streaming thread. That is why the log line
// and the is_closed() test are queued to the connection's own thread instead of being done here.
GstBusSyncReply bus_handler(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        GError* err = nullptr;
        gst_message_parse_error(message, &err, nullptr);
        const std::string text = err ? err->message : "unknown error";
        g_clear_error(&err);
        auto* self = static_cast<PeerConnection*>(data);
        // Stopping a pipeline makes its sources fail; only errors of a live call matter.
        QMetaObject::invokeMethod(
            self,
            [self, text] {
                if (!self->is_closed())
                    call_log_line("[calling] media pipeline error: " + text);
            },
            Qt::QueuedConnection);
    }
    return GST_BUS_DROP;
}

// Streaming thread. The bytes are copied into an AudioFrame because the mapped memory is valid
// only until the unmap. Reading them as int16_t relies on the S16LE interleaved caps that
// link_receive_branch puts before the appsink.
GstFlowReturn on_audio_sample(GstAppSink* sink, gpointer data) {
    auto* track = static_cast<RemoteTrack*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // Caps and buffer are borrowed from the sample and stay valid only until it is released at the
    // end.
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    int rate = 0, channels = 0;
    if (caps) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        gst_structure_get_int(s, "rate", &rate);
        gst_structure_get_int(s, "channels", &channels);
    }
    GstMapInfo map;
    // Channels stays 0 when the caps are missing or lack the field, and such a sample is skipped.
    if (buffer && channels > 0 && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        AudioFrame frame;
        frame.sample_rate = rate;
        frame.layout_channels = channels;
        // Counts values over all channels, not per channel. For example, 960 stereo samples take
        // 960 * 2 * 2 = 3840 bytes, so n is 1920 and the single row holds left and right
        // interleaved.
        const std::size_t n = map.size / sizeof(int16_t);
        frame.samples.dims = 2;
        frame.samples.rows = 1;
        frame.samples.cols = static_cast<int>(n);
        frame.samples.values.resize(n);
        std::memcpy(frame.samples.values.data(), map.data, n * sizeof(int16_t));
        gst_buffer_unmap(buffer, &map);
        track->push_audio(std::move(frame));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Same path as for audio, but the layout comes from the caps: width, height and row stride are
// taken from GstVideoInfo, and the RGB format is fixed by the capsfilter in link_receive_branch.
GstFlowReturn on_video_sample(GstAppSink* sink, gpointer data) {
    auto* track = static_cast<RemoteTrack*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstVideoInfo info;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstCaps* caps = gst_sample_get_caps(sample);
    GstMapInfo map;
    // The order of the tests matters: info is filled only if the caps parse, and the buffer is
    // mapped last so that no earlier failure leaves a mapping open.
    if (caps && buffer && gst_video_info_from_caps(&info, caps) &&
        gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        VideoFrame frame;
        frame.width = GST_VIDEO_INFO_WIDTH(&info);
        frame.height = GST_VIDEO_INFO_HEIGHT(&info);
        // Rows are padded to 4 bytes: keep the stride.
        frame.stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        // Copies the row padding too, so readers must step by stride and not by width * 3. A 101
        // pixel wide RGB row has 303 bytes of pixels but takes 304.
        frame.data.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        track->push_video(std::move(frame));
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// Runs on a streaming thread when the stream finishes, and gives the same reason text as close()
// does.
void on_sink_eos(GstAppSink*, gpointer data) {
    static_cast<RemoteTrack*>(data)->end("track ended");
}

} // namespace

void PeerConnection::set_extra_local_address_for_testing(const std::string& address) {
    std::lock_guard lock(extra_address_mutex);
    extra_address = address;
}

std::shared_ptr<PeerConnection> PeerConnection::create(const std::string& ice_server) {
    return create(IceServers{ice_server, {}, false});
}

// The constructor is private because shared_from_this() needs a shared_ptr owner. The last
// reference may be dropped on another thread or in the middle of a signal, so the deleter leaves
// the destruction to the event loop of the object's thread.
std::shared_ptr<PeerConnection> PeerConnection::create(const IceServers& servers) {
    return std::shared_ptr<PeerConnection>(new PeerConnection(servers),
                                           [](PeerConnection* pc) { pc->deleteLater(); });
}

PeerConnection::PeerConnection(const IceServers& servers) : stream_id_(random_stream_id()) {
    ensure_gstreamer();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_)
        throw Error("cannot make the webrtcbin pipeline");
    // A new pipeline carries a floating reference. Sinking it makes this object an owner, and the
    // destructor gives that reference back.
    gst_object_ref_sink(pipeline_);
    // g_object_set is variadic and reads the latency as a guint, so the value must be cast to
    // exactly that width.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency",
                 static_cast<guint>(JITTER_BUFFER_LATENCY.count()), nullptr);
    watch_receive_path(webrtc_);
    apply_ice_servers(webrtc_, servers);
    // The pipeline takes over webrtcbin here. From now on webrtc_ is a borrowed pointer that is
    // good for as long as pipeline_ is held.
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, bus_handler, this, nullptr);
    gst_object_unref(bus);
    // The handlers are connected before the pipeline starts, so no early state change or pad goes
    // unnoticed. They get a raw pointer to this object, which is why close() and the destructor
    // disconnect them.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering_state), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), this);
    // Done before any description is set, so the agent already knows the address when it starts to
    // gather candidates.
    apply_extra_local_address();
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_object_unref(pipeline_);
        pipeline_ = nullptr;
        throw Error("cannot start the webrtcbin pipeline");
    }
}

// After close() the send branches and the channels have been handed to the teardown, so the loops
// find nothing and only the pipeline reference is left to release. Without close() all of the
// stopping happens here, on the calling thread.
PeerConnection::~PeerConnection() {
    if (!pipeline_)
        return;
    for (auto& b : send_) {
        // The consumer goes first, so that the track no longer feeds an appsrc whose reference is
        // being given up.
        b.track->remove_consumer(b.consumer);
        gst_object_unref(b.appsrc);
    }
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    // Going to NULL stops the streaming threads. This has to happen while the members still exist,
    // because appsink callbacks and pad probes hold raw pointers to the remote tracks and to this
    // object.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GObject* c : remote_channels_) {
        g_signal_handlers_disconnect_by_data(c, this);
        g_object_unref(c);
    }
    if (data_channel_) {
        g_signal_handlers_disconnect_by_data(data_channel_, this);
        g_object_unref(data_channel_);
    }
    gst_object_unref(pipeline_);
}

void PeerConnection::apply_extra_local_address() {
    std::string address;
    {
        // Only the copy is made under the lock; the ICE calls below run without it.
        std::lock_guard lock(extra_address_mutex);
        address = extra_address;
    }
    if (address.empty())
        return;
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (!ice)
        throw Error("webrtcbin has no ICE agent");
    NiceAgent* agent = nullptr;
    // Not every webrtcbin ICE object has this property. Asking first avoids a GLib warning, and
    // agent then stays null and leads to the error below.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    if (!agent)
        throw Error("the ICE agent does not expose its libnice agent");
    NiceAddress addr;
    nice_address_init(&addr);
    const bool ok = nice_address_set_from_string(&addr, address.c_str()) &&
                    nice_agent_add_local_address(agent, &addr);
    // Reading an object property returns a new reference, so it is dropped before the result is
    // judged.
    g_object_unref(agent);
    if (!ok)
        throw Error("cannot add local ICE address " + address);
    extra_address_added_ = true;
}

// One locally made channel per connection: a second call does nothing, whatever its label.
void PeerConnection::createDataChannel(const std::string& label) {
    if (closed_ || data_channel_)
        return;
    GstWebRTCDataChannel* channel = nullptr;
    // The signal hands back a reference that this object then owns. It is released by the teardown
    // in close() or, without a close, by the destructor.
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (!channel)
        throw Error("cannot create data channel '" + label + "'");
    data_channel_ = channel;
    watch_channel(G_OBJECT(channel));
}

// Any thread: both ends' channels carry the peer's heartbeats.
void PeerConnection::watch_channel(GObject* channel) {
    g_signal_connect(channel, "on-close", G_CALLBACK(on_channel_close), this);
    // One handler serves text and binary messages. It ignores the payload, so any message counts
    // as a sign of life and not just the heartbeat text.
    g_signal_connect(channel, "on-message-string", G_CALLBACK(on_channel_message), this);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(on_channel_message), this);
}

// May be called again to change the timing, as the old timer is stopped and started anew. Negative
// durations count as zero. The timer is a child of this object, so the call belongs on the
// object's thread.
void PeerConnection::set_heartbeat(std::chrono::milliseconds interval,
                                   std::chrono::milliseconds silence) {
    heartbeat_interval_ = std::max(interval, std::chrono::milliseconds(0));
    heartbeat_silence_ = std::max(silence, std::chrono::milliseconds(0));
    if (!heartbeat_timer_) {
        heartbeat_timer_ = new QTimer(this);
        connect(heartbeat_timer_, &QTimer::timeout, this, &PeerConnection::heartbeat_tick);
    }
    heartbeat_timer_->stop();
    if (closed_ || (heartbeat_interval_.count() == 0 && heartbeat_silence_.count() == 0))
        return;
    // Without sending, look often enough that the silence is judged close to its limit.
    const auto tick = heartbeat_interval_.count() > 0
                          ? heartbeat_interval_
                          : std::max(heartbeat_silence_ / 4, std::chrono::milliseconds(50));
    // With interval 2000 ms the timer runs every 2000 ms, whatever the silence. With interval 0
    // and silence 6000 ms it runs every 6000 / 4 = 1500 ms; a silence of 100 ms would give 25,
    // raised to 50. A lost peer is therefore noticed up to about one tick after the limit.
    heartbeat_timer_->start(tick);
}

// Called on a GStreamer thread. A single atomic store is enough, so nothing is queued to the GUI
// thread for each message.
void PeerConnection::on_channel_message(GObject*, void*, PeerConnection* self) {
    self->last_heard_ns_.store(steady_now_ns());
}

// Sends first, then judges the silence. Both use the connection state, which is touched only on
// this object's thread.
void PeerConnection::heartbeat_tick() {
    if (closed_) {
        heartbeat_timer_->stop();
        return;
    }
    // The timer keeps running, so sending and judging begin by themselves once the connection is
    // up.
    if (connection_state_ != "connected")
        return;
    if (heartbeat_interval_.count() > 0) {
        std::vector<GObject*> channels;
        {
            // on_data_channel appends to this list on GStreamer threads. Working on a snapshot
            // keeps the mutex free while messages are sent.
            std::lock_guard lock(tracks_mutex_);
            channels = remote_channels_;
        }
        // The local channel is kept apart from the list of remote ones and has to be added by
        // hand.
        if (data_channel_)
            channels.push_back(G_OBJECT(data_channel_));
        for (GObject* c : channels) {
            GstWebRTCDataChannelState st;
            g_object_get(c, "ready-state", &st, nullptr);
            // A channel that is still connecting or already closing cannot send, and trying would
            // only fill the log with errors on each tick.
            if (st != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
                continue;
            GError* err = nullptr;
            if (!gst_webrtc_data_channel_send_string_full(GST_WEBRTC_DATA_CHANNEL(c),
                                                          HEARTBEAT_MESSAGE, &err))
                call_log_error(std::string("[calling] heartbeat not sent: ") +
                               (err ? err->message : "unknown error"));
            g_clear_error(&err);
        }
    }
    // Read once and before the clock, so the difference below does not turn negative when a
    // message arrives in between.
    const std::int64_t heard = last_heard_ns_.load();
    if (heartbeat_silence_.count() == 0 || heard == 0)
        return;
    // With a silence limit of 6 s and the last packet at 10.0 s, a tick at 15.9 s sees 5.9 s and
    // returns; the next one, at 17.9 s, sees 7.9 s and reports the loss.
    const auto quiet = std::chrono::nanoseconds(steady_now_ns() - heard);
    if (quiet <= heartbeat_silence_)
        return;
    char seconds[32];
    // Prints the configured limit and not the measured quiet time, so the 7.9 s of that case are
    // logged as 6.0s.
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(heartbeat_silence_).count());
    call_log_line(std::string("[calling] nothing heard from the peer for ") + seconds +
                  "s -- the connection is lost");
    // The verdict is given once. Judging starts again only when set_heartbeat is called anew.
    heartbeat_timer_->stop();
    connection_state_ = "disconnected";
    emit connectionstatechange();
}

// The track's frames travel from its consumer callback into an appsrc, through the send branch and
// into webrtcbin. On a closed connection the call does nothing.
void PeerConnection::addTrack(const std::shared_ptr<LocalTrack>& track) {
    if (closed_)
        return;
    const RtpCodec& codec = send_codec(track->kind());
    const std::optional<SendSlot> slot = choose_send_slot(codec);
    if (!slot)
        return; // the offer has no m-line this track could be sent on
    GstElement* appsrc = attach_send_branch(codec, *slot);
    // Registered last, so frames start to flow only when the branch is linked and running. The id
    // is kept because remove_consumer needs it later.
    const int id = track->add_consumer(appsrc_feed(track->kind(), appsrc));
    send_.push_back({track, id, appsrc});
}

// Offering: a new transceiver with our payload type. Answering: the offer's first
// unused m-line of the kind, with the offer's payload type.
std::optional<PeerConnection::SendSlot> PeerConnection::choose_send_slot(const RtpCodec& codec) {
    // Nothing clears the stored offer, so after the first remote offer every later track is
    // matched against an offer. In "sink_%u" webrtcbin picks the number itself.
    if (!remote_offer_sdp_)
        return SendSlot{"sink_%u", codec.payload_type};
    const std::optional<OfferedSlot> offered =
        offered_slot(*remote_offer_sdp_, codec, used_mlines_);
    if (!offered)
        return std::nullopt;
    // Marks the m-line as taken, so a second track of the same kind gets the next one instead of
    // sharing it.
    used_mlines_.push_back(offered->mline);
    return SendSlot{"sink_" + std::to_string(offered->mline), offered->payload_type};
}

// Builds the branch, adds it to the pipeline and links it to webrtcbin; returns its
// appsrc, a reference the caller then owns.
GstElement* PeerConnection::attach_send_branch(const RtpCodec& codec, const SendSlot& slot) {
    GstElement* bin = parse_bin(send_branch_description(codec, slot.payload_type, random_ssrc()));
    GstElement* appsrc = gst_bin_get_by_name(GST_BIN(bin), "src");
    // A push must not wait for the network, so a full appsrc drops data instead of blocking the
    // thread that delivers frames. The guint64 cast is needed because the call is variadic.
    g_object_set(appsrc, "max-bytes", static_cast<guint64>(appsrc_capacity(codec.kind)), "block",
                 FALSE, "leaky-type", 2 /* downstream: drop the oldest */, nullptr);
    // Must come before the link, since GStreamer refuses to link pads whose elements do not share
    // a parent.
    gst_bin_add(GST_BIN(pipeline_), bin);
    if (!link_to_webrtc(bin, slot.pad_name, codec.kind == LocalTrack::Kind::Video)) {
        gst_object_unref(appsrc);
        gst_bin_remove(GST_BIN(pipeline_), bin);
        throw Error(std::string("cannot attach the local ") + codec.media + " track");
    }
    // The pipeline is already playing while the new bin is not, and without this step the branch
    // would stay stopped.
    gst_element_sync_state_with_parent(bin);
    return appsrc;
}

// Links the branch to a new sink pad of webrtcbin, whose transceiver then sends and
// receives; every track of the connection belongs to one media stream (msid). With
// `nack`, lost packets of the stream are asked for again (RTX, RFC 4588).
bool PeerConnection::link_to_webrtc(GstElement* bin, const std::string& pad_name, bool nack) {
    // Requesting the pad makes webrtcbin create the transceiver, or pick the matching one, which
    // is then reachable through the pad.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, pad_name.c_str());
    GstPad* src = gst_element_get_static_pad(bin, "src");
    const bool linked = sink && src && gst_pad_link(src, sink) == GST_PAD_LINK_OK;
    if (sink) {
        // Only some webrtcbin versions have this pad property, so it is looked up before it is
        // set.
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid"))
            g_object_set(sink, "msid", stream_id_.c_str(), nullptr);
        GstWebRTCRTPTransceiver* trans = nullptr;
        g_object_get(sink, "transceiver", &trans, nullptr);
        if (trans) {
            g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV,
                         "do-nack", nack ? TRUE : FALSE, nullptr);
            gst_object_unref(trans);
        }
        gst_object_unref(sink);
    }
    if (src)
        gst_object_unref(src);
    return linked;
}

QCoro::Task<PeerConnection::PromiseResult> PeerConnection::ask_webrtc(const char* action,
                                                                      void* argument) {
    // Keeps the object alive while the coroutine is suspended, even if its user drops the last
    // other reference.
    auto self = shared_from_this();
    // The reply goes to the shared wait, not to this object: it may come from a
    // GStreamer thread after the connection has closed or gone.
    auto shot = std::make_shared<OneShot<PromiseResult>>();
    // Lets close() answer this wait through finish_pending, in case webrtcbin does not reply any
    // more.
    pending_.insert(shot);
    // The promise gets its own heap-allocated shared_ptr to the wait, and the last argument
    // deletes it when the promise is freed. The wait thus survives a reply that comes after this
    // coroutine has finished.
    GstPromise* promise = gst_promise_new_with_change_func(
        on_promise_reply, new std::shared_ptr<OneShot<PromiseResult>>(shot),
        [](gpointer p) { delete static_cast<std::shared_ptr<OneShot<PromiseResult>>*>(p); });
    g_signal_emit_by_name(webrtc_, action, argument, promise);
    gst_promise_unref(promise);
    PromiseResult r = co_await OneShot<PromiseResult>::wait(shot, std::chrono::milliseconds(-1));
    pending_.erase(shot);
    co_return r;
}

// Serves all four actions. A reply without fields leaves the result empty, which the set calls
// read as success and create_description reads as a missing description.
void PeerConnection::on_promise_reply(GstPromise* promise, void* context) {
    PromiseResult r;
    // The promise is already settled when this callback runs, so the call returns at once with the
    // outcome.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
        r.error = "the operation was interrupted";
    } else if (const GstStructure* reply = gst_promise_get_reply(promise)) {
        if (gst_structure_has_field(reply, "error")) {
            GError* err = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
            r.error = err ? err->message : "unknown error";
            g_clear_error(&err);
        }
        for (const char* key : {"offer", "answer"}) {
            if (!gst_structure_has_field(reply, key))
                continue;
            GstWebRTCSessionDescription* desc = nullptr;
            gst_structure_get(reply, key, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
            if (desc) {
                gchar* text = gst_sdp_message_as_text(desc->sdp);
                r.sdp = text;
                g_free(text);
                // The field name doubles as the description type, so the result can be passed on
                // to make_description unchanged.
                r.type = key;
                gst_webrtc_session_description_free(desc);
            }
        }
    }
    // The context still belongs to the promise, so it is used here but not deleted.
    OneShot<PromiseResult>::complete_later(
        *static_cast<std::shared_ptr<OneShot<PromiseResult>>*>(context), std::move(r));
}

// Ends every open wait so that no caller hangs after close(). closed_ must be set before this
// runs: the waiting coroutines then drop the error text instead of throwing it.
void PeerConnection::finish_pending() {
    for (const auto& shot : pending_)
        shot->complete(PromiseResult{"peer connection closed", {}, {}});
}

QCoro::Task<SessionDescription> PeerConnection::create_description(bool offer) {
    if (closed_)
        co_return SessionDescription{};
    auto self = shared_from_this();
    const PromiseResult r = co_await ask_webrtc(offer ? "create-offer" : "create-answer", nullptr);
    // Checked again because close() may have run during the wait; the caller then gets an empty
    // description and no exception.
    if (closed_)
        co_return SessionDescription{};
    if (!r.error.empty() || r.sdp.empty())
        throw Error(std::string(offer ? "createOffer" : "createAnswer") +
                    " failed: " + (r.error.empty() ? "no description" : r.error));
    co_return SessionDescription{with_media_msid(r.sdp), r.type};
}

QCoro::Task<SessionDescription> PeerConnection::createOffer() {
    return create_description(true);
}
QCoro::Task<SessionDescription> PeerConnection::createAnswer() {
    return create_description(false);
}

namespace {
using DescriptionPtr =
    std::unique_ptr<GstWebRTCSessionDescription, decltype(&gst_webrtc_session_description_free)>;

// Type names must match exactly. Anything but "offer" and "answer" throws, including "pranswer"
// and "rollback".
DescriptionPtr make_description(const SessionDescription& d) {
    GstWebRTCSDPType type;
    if (d.type == "offer")
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (d.type == "answer")
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else
        throw Error("unsupported session description type '" + d.type + "'");
    GstSDPMessage* msg = nullptr;
    // Text that parses but has no media section is rejected as well.
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK || !msg ||
        gst_sdp_message_medias_len(msg) == 0) {
        if (msg)
            gst_sdp_message_free(msg);
        throw Error("invalid session description");
    }
    // The new description takes ownership of msg, so msg must not be freed after this point.
    return DescriptionPtr(gst_webrtc_session_description_new(type, msg),
                          &gst_webrtc_session_description_free);
}
} // namespace

QCoro::Task<> PeerConnection::setLocalDescription(SessionDescription description) {
    if (closed_)
        co_return;
    auto self = shared_from_this();
    // The description lives in the coroutine frame until the reply is in, as webrtcbin is given
    // only a raw pointer to it. The text itself is taken by value for the same reason: a reference
    // could dangle across the wait.
    const DescriptionPtr desc = make_description(description);
    const PromiseResult r = co_await ask_webrtc("set-local-description", desc.get());
    if (!closed_ && !r.error.empty())
        throw Error("setLocalDescription failed: " + r.error);
}

QCoro::Task<> PeerConnection::setRemoteDescription(SessionDescription description) {
    if (closed_)
        co_return;
    auto self = shared_from_this();
    const DescriptionPtr desc = make_description(description);
    // Having an offer switches addTrack to answering. It is stored only after make_description has
    // accepted it, so malformed text throws without changing the mode. An answer is not stored.
    if (description.type == "offer")
        remote_offer_sdp_ = description.sdp;
    const PromiseResult r = co_await ask_webrtc("set-remote-description", desc.get());
    if (!closed_ && !r.error.empty())
        throw Error("setRemoteDescription failed: " + r.error);
}

// Asks webrtcbin anew on each call, so the text includes the ICE candidates gathered so far.
// Before a local description is set the result is empty.
std::optional<SessionDescription> PeerConnection::localDescription() const {
    if (!webrtc_)
        return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    if (!desc)
        return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    SessionDescription out{text, gst_webrtc_sdp_type_to_string(desc->type)};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

std::vector<std::shared_ptr<RemoteTrack>> PeerConnection::remote_tracks() const {
    // Streaming threads append to the list, so callers get a copy made under the lock and can walk
    // it without holding the mutex.
    std::lock_guard lock(tracks_mutex_);
    return remote_;
}

// The state is read on the GStreamer thread and travels as text. This object is the receiver of
// the queued call, so Qt discards the call if the object is destroyed first.
void PeerConnection::on_connection_state(GstElement* webrtc, GParamSpec*, PeerConnection* self) {
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    const std::string text = connection_state_text(state);
    QMetaObject::invokeMethod(
        self,
        [self, text] {
            // Skips repeats, for instance a "disconnected" from webrtcbin after heartbeat_tick has
            // already reported one, and keeps late events from overwriting "closed".
            if (self->closed_ || self->connection_state_ == text)
                return;
            self->connection_state_ = text;
            emit self->connectionstatechange();
        },
        Qt::QueuedConnection);
}

void PeerConnection::on_gathering_state(GstElement* webrtc, GParamSpec*, PeerConnection* self) {
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    const std::string text = gathering_state_text(state);
    QMetaObject::invokeMethod(
        self,
        [self, text] {
            if (self->closed_)
                return;
            self->gathering_state_ = text;
            emit self->icegatheringstatechange();
        },
        Qt::QueuedConnection);
}

void PeerConnection::on_data_channel(GstElement*, GObject* channel, PeerConnection* self) {
    // The signal only lends the channel. This reference keeps it usable until close() or the
    // destructor releases it.
    g_object_ref(channel);
    self->watch_channel(channel);
    std::lock_guard lock(self->tracks_mutex_);
    self->remote_channels_.push_back(channel);
}

// The peer closed its end: with the transport otherwise silent about it, this is
// how an orderly hang-up of the other side shows.
void PeerConnection::on_channel_close(GObject*, PeerConnection* self) {
    QMetaObject::invokeMethod(
        self,
        [self] {
            // Only a connected state is changed, so "failed" is not hidden. When several channels
            // close together, the first one reports and the others find the state already changed.
            if (self->closed_ || self->connection_state_ != "connected")
                return;
            self->connection_state_ = "disconnected";
            emit self->connectionstatechange();
        },
        Qt::QueuedConnection);
}

void PeerConnection::on_pad_added(GstElement*, GstPad* pad, PeerConnection* self) {
    // webrtcbin also announces the sink pads that link_to_webrtc requests; only source pads carry
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    // Every packet of the peer's media counts as hearing from it (streaming
    // thread), so a peer that sends no heartbeats (a browser) is judged by its media.
    auto on_media_packet = [](GstPad*, GstPadProbeInfo*, gpointer data) {
        static_cast<PeerConnection*>(data)->last_heard_ns_.store(steady_now_ns());
        return GST_PAD_PROBE_OK;
    };
    // Packets may arrive singly or in lists, so the probe covers both. It returns OK and lets
    // everything through.
    gst_pad_add_probe(pad,
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      on_media_packet, self, nullptr);
    // The caller is GLib's C code, and an exception must not unwind through it.
    try {
        self->link_receive_branch(pad);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        QMetaObject::invokeMethod(
            self, [text] { call_log_line("[calling] media pipeline error: " + text); },
            Qt::QueuedConnection);
    }
}

// Runs on a streaming thread; the link must be made before the callback returns.
void PeerConnection::link_receive_branch(GstPad* pad) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The pad may not have negotiated yet; the caps it could produce then still tell the encoding.
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    std::string encoding;
    if (caps && gst_caps_get_size(caps) > 0) {
        const gchar* e = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name");
        encoding = e ? e : "";
    }
    // Encoding is a copy by now, as the string it came from belongs to the caps.
    if (caps)
        gst_caps_unref(caps);

    std::shared_ptr<RemoteTrack> track;
    std::string description;
    if (g_ascii_strcasecmp(encoding.c_str(), "OPUS") == 0) {
        track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Audio);
        description = "queue ! rtpopusdepay ! opusdec plc=true use-inband-fec=true ! "
                      "audioconvert ! audioresample ! "
                      "capsfilter caps=\"audio/x-raw,format=S16LE,layout=interleaved\" ! appsink "
                      "name=sink sync=false";
    } else if (g_ascii_strcasecmp(encoding.c_str(), "VP8") == 0) {
        track = std::make_shared<RemoteTrack>(RemoteTrack::Kind::Video);
        description = "queue ! rtpvp8depay request-keyframe=true wait-for-keyframe=true ! vp8dec ! "
                      "videoconvert ! capsfilter caps=\"video/x-raw,format=RGB\" ! appsink "
                      "name=sink sync=false max-buffers=2 drop=true";
    } else {
        // An unsupported stream is still linked and thrown away, since an unlinked pad would
        // return a flow error to webrtcbin. No track is made or announced for it.
        description = "fakesink sync=false";
    }
    GstElement* bin = parse_bin(description);
    if (track) {
        // Made on this streaming thread; it belongs to the GUI thread like this object.
        track->moveToThread(thread());
        // The callbacks are set before the bin joins the pipeline, so the first sample is not
        // missed.
        GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
        GstAppSinkCallbacks callbacks{};
        callbacks.eos = on_sink_eos;
        callbacks.new_sample =
            track->kind() == RemoteTrack::Kind::Audio ? on_audio_sample : on_video_sample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, track.get(), nullptr);
        gst_object_unref(sink);
        std::lock_guard lock(tracks_mutex_);
        // The appsink holds only a raw pointer to the track, so this list is what keeps the track
        // alive. Removing an entry while the pipeline runs would leave the callbacks with a
        // dangling pointer.
        remote_.push_back(track);
    }
    gst_bin_add(GST_BIN(pipeline_), bin);
    // Started before it is linked, because a bin that is not running would refuse the first
    // packets.
    gst_element_sync_state_with_parent(bin);
    GstPad* sinkpad = gst_element_get_static_pad(bin, "sink");
    const GstPadLinkReturn link = gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
    if (link != GST_PAD_LINK_OK)
        throw Error("cannot link the received " + encoding + " stream");
    // Announced only after the link has succeeded. The queued call holds its own reference to the
    // track, and the signal needs "this->" because the captured variable has the same name.
    if (track) {
        QMetaObject::invokeMethod(
            this,
            [this, track] {
                if (!closed_)
                    emit this->track(track);
            },
            Qt::QueuedConnection);
    }
}

// Everything up to the teardown happens at once on the caller's thread; only the stopping of the
// pipeline is awaited. A second call returns immediately, even if the first is still waiting.
QCoro::Task<> PeerConnection::close() {
    if (closed_)
        co_return;
    auto self = shared_from_this();
    // Set before anything else, so queued callbacks and resumed coroutines see a closed connection
    // and leave its state alone.
    closed_ = true;
    if (heartbeat_timer_)
        heartbeat_timer_->stop();
    for (auto& b : send_)
        b.track->remove_consumer(b.consumer);
    // The loop walks a copy, so end() runs without the mutex held.
    for (auto& t : remote_tracks())
        t->end("track ended");
    connection_state_ = "closed";
    emit connectionstatechange();
    finish_pending();
    emit icegatheringstatechange(); // wakes gathering waits

    g_signal_handlers_disconnect_by_data(webrtc_, this);
    std::vector<GObject*> channels;
    {
        std::lock_guard lock(tracks_mutex_);
        // Takes the references out of the member, so the destructor cannot release them a second
        // time. The clearing of send_ and data_channel_ below does the same for theirs.
        channels.swap(remote_channels_);
    }
    if (data_channel_)
        channels.push_back(G_OBJECT(data_channel_));
    for (GObject* c : channels)
        g_signal_handlers_disconnect_by_data(c, this);
    // The pipeline pointer stays valid for callbacks still in flight; the
    // teardown thread holds its own reference.
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(pipeline_));
    std::vector<GstElement*> appsrcs;
    for (auto& b : send_)
        appsrcs.push_back(b.appsrc);
    send_.clear();
    data_channel_ = nullptr;
    // Stopping joins GStreamer's threads; keep that off the GUI thread.
    const auto torn_down = std::make_shared<OneShot<bool>>();
    // Captures plain pointers and the shared wait but not this object, so the work does not depend
    // on the connection's members.
    run_gst_work([torn_down, pipeline, channels, appsrcs] {
        // Closing the data channels resets their SCTP streams, which is how a
        // peer without hang-up signals learns of it; give the reset a moment to
        // leave. A channel that never opened has no stream to reset.
        std::vector<GObject*> open;
        // Each state is read before the close call, since closing changes it and the open channels
        // could no longer be told apart.
        for (GObject* c : channels) {
            GstWebRTCDataChannelState st;
            g_object_get(c, "ready-state", &st, nullptr);
            if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
                open.push_back(c);
            gst_webrtc_data_channel_close(GST_WEBRTC_DATA_CHANNEL(c));
        }
        // At most 30 rounds of 10 ms, about 300 ms in all. The wait ends early once every channel
        // reports closed, and is skipped if none was open.
        for (int i = 0; i < 30 && !open.empty(); ++i) {
            bool all_closed = true;
            for (GObject* c : open) {
                GstWebRTCDataChannelState st;
                g_object_get(c, "ready-state", &st, nullptr);
                all_closed = all_closed && st == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
            }
            if (all_closed)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The pipeline is stopped before the references are dropped, so no streaming thread is
        // still using the elements.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        for (GstElement* a : appsrcs)
            gst_object_unref(a);
        for (GObject* c : channels)
            g_object_unref(c);
        gst_object_unref(pipeline);
        OneShot<bool>::complete_later(torn_down, true);
    });
    // The coroutine still holds self here, so the object and its remote tracks outlive the
    // streaming threads that point to them.
    co_await OneShot<bool>::wait(torn_down, std::chrono::milliseconds(-1));
}

} // namespace vesparo
