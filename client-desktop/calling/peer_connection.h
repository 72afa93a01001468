#pragma once
#include "ice_servers.h"
#include "local_track.h"
#include "one_shot.h"
#include "remote_track.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstPromise GstPromise;
typedef struct _GParamSpec GParamSpec;
typedef struct _GObject GObject;
class QTimer;

namespace vesparo {

struct RtpCodec;

// An SDP text and its type ("offer" or "answer").
struct SessionDescription {
    std::string sdp;
    std::string type;
};

// One WebRTC peer connection on GStreamer's webrtcbin. Every webrtcbin callback
// arrives on a GStreamer thread and is handed to the GUI thread as a queued
// invocation; the signals below are emitted on the GUI thread only.
// Make it with `create` (shared ownership, deleted through the event loop).
class PeerConnection : public QObject, public std::enable_shared_from_this<PeerConnection> {
    Q_OBJECT
public:
    // `ice_server` is a "stun:host:port" URL; throws Error when GStreamer lacks a needed plugin.
    static std::shared_ptr<PeerConnection> create(const std::string& ice_server);
    // With TURN servers too (and, for tests, relay-only ICE).
    static std::shared_ptr<PeerConnection> create(const IceServers& servers);
    ~PeerConnection() override;

    void createDataChannel(const std::string& label);
    // Liveness of the peer. webrtcbin never reports a peer that vanished without
    // closing (its ICE agent checks no consent), so every `interval` a small heartbeat
    // goes out on the open data channels, and once the peer's own heartbeat has been
    // heard (or any of its media), `silence` without any message or media packet
    // from it while "connected" turns the state into "disconnected". A zero
    // interval sends nothing; a zero silence never judges. A peer that never sent
    // anything is never judged.
    void set_heartbeat(std::chrono::milliseconds interval, std::chrono::milliseconds silence);
    // Sends the frames of a local track on a new transceiver (or, after a remote
    // offer, on the offer's first unused m-line of the same kind).
    void addTrack(const std::shared_ptr<LocalTrack>& track);

    // Each completes on the GUI thread. After `close` they complete at once with
    // nothing done (an empty description).
    QCoro::Task<SessionDescription> createOffer();
    QCoro::Task<SessionDescription> createAnswer();
    QCoro::Task<> setLocalDescription(SessionDescription description);
    QCoro::Task<> setRemoteDescription(SessionDescription description);
    // Stops media, ends the remote tracks, reports "closed" and releases the pipeline
    // off the GUI thread.
    QCoro::Task<> close();

    std::optional<SessionDescription> localDescription() const;
    // "new", "gathering" or "complete".
    std::string iceGatheringState() const { return gathering_state_; }
    // "new", "connecting", "connected", "disconnected", "failed" or "closed".
    std::string connectionState() const { return connection_state_; }
    bool is_closed() const { return closed_; }
    std::vector<std::shared_ptr<RemoteTrack>> remote_tracks() const;

    // Test-only: an address the ICE agent gathers on in addition to its interfaces
    // (the ICE library skips loopback interfaces). Empty turns it off.
    static void set_extra_local_address_for_testing(const std::string& address);

signals:
    void track(std::shared_ptr<vesparo::RemoteTrack> track);
    void connectionstatechange();
    void icegatheringstatechange();

private:
    explicit PeerConnection(const IceServers& servers);

    struct PromiseResult {
        std::string error;
        std::string sdp;
        std::string type;
    };
    // Emits `action` on webrtcbin with `argument` and a promise, then waits for its reply.
    QCoro::Task<PromiseResult> ask_webrtc(const char* action, void* argument);
    QCoro::Task<SessionDescription> create_description(bool offer);
    void apply_extra_local_address();
    void finish_pending();

    // GStreamer threads
    static void on_pad_added(GstElement* webrtc, GstPad* pad, PeerConnection* self);
    static void on_connection_state(GstElement* webrtc, GParamSpec*, PeerConnection* self);
    static void on_gathering_state(GstElement* webrtc, GParamSpec*, PeerConnection* self);
    static void on_promise_reply(GstPromise* promise, void* context);
    static void on_data_channel(GstElement* webrtc, GObject* channel, PeerConnection* self);
    static void on_channel_close(GObject* channel, PeerConnection* self);
    static void on_channel_message(GObject* channel, void* message, PeerConnection* self);
    void watch_channel(GObject* channel);
    void heartbeat_tick();
    void link_receive_branch(GstPad* pad);

    // Where a local track goes: webrtcbin's sink pad and the payload type.
    struct SendSlot {
        std::string pad_name;
        int payload_type = 0;
    };
    std::optional<SendSlot> choose_send_slot(const RtpCodec& codec);
    GstElement* attach_send_branch(const RtpCodec& codec, const SendSlot& slot);
    bool link_to_webrtc(GstElement* bin, const std::string& pad_name, bool nack);

    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    void* data_channel_ = nullptr; // GstWebRTCDataChannel*
    std::string gathering_state_ = "new";
    std::string connection_state_ = "new";
    bool closed_ = false;
    bool extra_address_added_ = false;
    // Promises webrtcbin has not answered yet; close() answers them itself.
    std::set<std::shared_ptr<OneShot<PromiseResult>>> pending_;

    struct SendBranch {
        std::shared_ptr<LocalTrack> track;
        int consumer = 0;
        GstElement* appsrc = nullptr;
    };
    std::vector<SendBranch> send_;
    std::vector<int> used_mlines_;
    // The media stream (msid) all our tracks belong to.
    std::string stream_id_;
    std::optional<std::string> remote_offer_sdp_;

    mutable std::mutex tracks_mutex_;
    std::vector<std::shared_ptr<RemoteTrack>> remote_;
    std::vector<GObject*> remote_channels_;

    QTimer* heartbeat_timer_ = nullptr;
    std::chrono::milliseconds heartbeat_interval_{0};
    std::chrono::milliseconds heartbeat_silence_{0};
    // Steady-clock nanoseconds of the last message from the peer; 0: none yet.
    std::atomic<std::int64_t> last_heard_ns_{0};
};

} // namespace vesparo
