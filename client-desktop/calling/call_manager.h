#pragma once
#include "audio_sink.h"
#include "call_description.h"
#include "calling_constants.h"
#include "local_track.h"
#include "media_player.h"
#include "peer_connection.h"
#include "remote_track.h"
#include "ringer.h"
#include "video_sink.h"

#include <QObject>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesparo {

// How the manager sends a signalling payload: kind ("offer", "answer" or "hangup"),
// the peer's user ID and the payload. The session manager's send_rtc_signal fits it.
using RtcSignalSender =
    std::function<QCoro::Task<>(std::string kind, std::string to_user, std::string payload)>;

// What the call window and the headless client show for a call that was refused,
// and for one whose description came unsigned.
inline constexpr const char* CALL_REFUSED_TEXT = "This call could not be verified and was refused.";
inline constexpr const char* UNVERIFIED_CALL_TEXT = "Unverified call";

// How descriptions are signed and the peer's judged (the session's sign_call and
// check_call fit). Without `check` every description is taken as it comes and no
// verdict is reported; without `sign` ours go out unsigned.
struct CallAuthentication {
    std::function<std::string(const std::string& to_user, const std::string& type,
                              const std::string& sdp)>
        sign;
    std::function<QCoro::Task<CallTrust>(std::string from_user, std::string expected_type,
                                         CallDescriptionPayload payload)>
        check;
};

// One voice or video call at a time with one peer over a WebRTC peer connection.
// Every operation runs on the GUI thread; hooks are called there.
class CallManager : public QObject {
    Q_OBJECT
public:
    using RemoteTrackHook = std::function<void(std::shared_ptr<RemoteTrack>)>;
    using CallEndedHook = std::function<void()>;
    using StateHook = std::function<void(const std::string&)>;
    // The verdict on the peer's description, before anything of it is used. On
    // Refused the manager tells the peer ("hangup") and ends the call next.
    using TrustHook = std::function<void(CallTrust)>;

    // `on_video_frame` runs on a media thread (see FrameCallback); the other hooks
    // on the GUI thread.
    explicit CallManager(RtcSignalSender session, RemoteTrackHook on_remote_track = {},
                         CallEndedHook on_call_ended = {}, StateHook on_state_change = {},
                         FrameCallback on_video_frame = {}, QObject* parent = nullptr);
    // Ends a call in progress without any hook call. Tasks of this manager that are
    // still waiting stop at their next step.
    ~CallManager() override;

    // The operations are virtual so that the windows reach them through the
    // vtable, without linking the engine's library (call_engine.h).

    // Places a call. Fails when a call is already in progress on this manager.
    virtual QCoro::Task<> start_call(std::string peer_id, std::optional<std::string> mic_name = {},
                                     std::optional<std::string> camera_name = {},
                                     std::optional<std::string> speaker_name = {},
                                     bool with_video = true);
    // Answers a call from `from_user` with its offer payload.
    virtual QCoro::Task<> handle_offer(std::string from_user, std::string payload,
                                       std::optional<std::string> mic_name = {},
                                       std::optional<std::string> camera_name = {},
                                       std::optional<std::string> speaker_name = {});
    virtual QCoro::Task<> handle_answer(std::string payload);
    // The peer ended the call (or refused it): ends ours when `from_user` is its peer.
    virtual QCoro::Task<> handle_hangup(std::string from_user);
    // Candidates are never trickled; a received one is ignored.
    virtual QCoro::Task<> handle_ice(std::string payload);
    // Tears the current call down; nothing is sent to the peer.
    virtual QCoro::Task<> end_call();
    // The ring of an incoming call on `speaker` (call_ringing.cpp); it also stops
    // when the call is answered or ended.
    virtual void start_ringing(std::optional<std::string> speaker);
    virtual void stop_ringing();
    virtual bool ringing() const;
    // Muted, the microphone sends silence and the camera black frames; kept for
    // tracks opened later in the call (call_ringing.cpp).
    virtual void set_microphone_muted(bool muted);
    virtual void set_camera_muted(bool muted);
    bool microphone_muted() const { return microphone_muted_; }
    bool camera_muted() const { return camera_muted_; }

    const std::optional<std::string>& peer_id() const { return peer_id_; }
    // The peer of the call that ended last, if any call had one.
    const std::optional<std::string>& last_peer_id() const { return last_peer_id_; }
    // A call is under way: its peer connection exists, its devices are being
    // opened, or the peer's offer is still being judged (before any connection
    // is made).
    bool busy() const { return pc_ || judging_ || starting_; }
    const std::optional<std::string>& last_media_error() const { return last_media_error_; }
    const std::optional<std::string>& speaker_device() const { return speaker_device_; }
    std::shared_ptr<PeerConnection> pc() const { return pc_; }
    MediaPlayer* player() const { return player_.get(); }
    const std::vector<std::unique_ptr<AudioSink>>& audio_sinks() const { return audio_sinks_; }
    const std::vector<std::unique_ptr<VideoSink>>& video_sinks() const { return video_sinks_; }

    // Signalling payload: {"sdp": ..., "type": ...} in that order, then "sig" when given.
    static std::string make_payload(const SessionDescription& description,
                                    std::optional<std::string> sig = std::nullopt);
    static SessionDescription parse_payload(const std::string& payload);
    // "video={camera}:audio={mic}" and its one-device forms; absent without either.
    static std::optional<std::string> source_string(const std::optional<std::string>& mic,
                                                    const std::optional<std::string>& camera);
    // The FFmpeg inputs opened for a microphone and camera: the source string in one
    // format when both formats agree, else each name on its own format.
    static std::vector<MediaInput> capture_inputs(const std::optional<std::string>& mic,
                                                  const std::string& audio_format,
                                                  const std::optional<std::string>& camera,
                                                  const std::string& video_format);

    // ---- injection points for tests and the headless client ----
    struct Timings {
        std::chrono::milliseconds watchdog = WATCHDOG_TIMEOUT;
        std::chrono::milliseconds gathering = GATHERING_WAIT;
        // Zero sends no heartbeat.
        std::chrono::milliseconds heartbeat = HEARTBEAT_INTERVAL;
        // Zero never judges the peer's silence.
        std::chrono::milliseconds peer_silence = PEER_SILENCE_TIMEOUT;
    };
    // Applies to peer connections made afterwards.
    void set_timings(Timings timings) { timings_ = timings; }
    void set_authentication(CallAuthentication authentication) {
        authentication_ = std::move(authentication);
    }
    void set_trust_hook(TrustHook hook) { on_trust_ = std::move(hook); }
    // FFmpeg input format the source string is opened with, for microphone and camera
    // alike ("dshow" by default; with "lavfi" the names are filter graphs).
    void set_capture_input_format(std::string format) {
        audio_format_ = format;
        video_format_ = std::move(format);
    }
    // Separate input formats for the microphone and the camera, e.g. a "pulse"
    // microphone with a "v4l2" camera. Each name is then opened on its own input.
    void set_capture_input_formats(std::string audio_format, std::string video_format) {
        audio_format_ = std::move(audio_format);
        video_format_ = std::move(video_format);
    }
    const std::string& audio_input_format() const { return audio_format_; }
    const std::string& video_input_format() const { return video_format_; }
    // Replaces default_input_device_name() when no microphone is given.
    void set_default_input_provider(std::function<std::optional<std::string>()> provider) {
        default_input_ = std::move(provider);
    }
    // Called with every capture source this manager opens (benchmarks probe it).
    void set_player_observer(std::function<void(MediaPlayer&)> observer) {
        player_observer_ = std::move(observer);
    }
    // TURN servers for each new peer connection, besides STUN_URL (the session's
    // current credentials); none without a provider.
    void set_turn_provider(std::function<std::vector<TurnServer>()> provider) {
        turn_provider_ = std::move(provider);
    }
    // Echo cancellation, noise suppression and gain control of the microphone (all on
    // by default); applies to calls started afterwards.
    void set_voice_processing(VoiceProcessingOptions options) { voice_options_ = options; }
    const VoiceProcessingOptions& voice_processing() const { return voice_options_; }
    // Test-only: every call goes through a TURN server (relay-only ICE).
    void set_relay_only_for_testing(bool relay_only) { relay_only_ = relay_only; }
    bool relay_only() const { return relay_only_; }
    // Told why a microphone or camera could not be opened (the call goes on
    // without it).
    void set_media_error_hook(std::function<void(const std::string&)> hook) {
        on_media_error_ = std::move(hook);
    }
    // Called with every audio sink right after it is made, before it starts.
    void set_audio_sink_observer(std::function<void(AudioSink&)> observer) {
        audio_sink_observer_ = std::move(observer);
    }

private:
    std::shared_ptr<PeerConnection> _new_pc(const std::string& peer_id);
    // Opens the capture devices (call_capture.cpp), before the peer connection is
    // made; a device that fails leaves the call without it (null).
    QCoro::Task<std::shared_ptr<MediaPlayer>> open_player(std::optional<std::string> mic_name,
                                                          std::optional<std::string> camera_name);
    // The start of a call with `peer` up to its peer connection: the devices open
    // while the manager counts as busy with that peer. Absent when the call was
    // ended meanwhile (or the manager is gone).
    QCoro::Task<std::optional<std::shared_ptr<MediaPlayer>>>
    open_devices(std::string peer, std::optional<std::string> mic_name,
                 std::optional<std::string> camera_name);
    void send_capture(const std::shared_ptr<PeerConnection>& pc,
                      std::shared_ptr<MediaPlayer> player);
    void report_media_error(const std::string& device, std::string error);
    QCoro::Task<> _wait_for_ice_gathering_complete(std::shared_ptr<PeerConnection> pc);
    QCoro::Task<> send_local_description(std::shared_ptr<PeerConnection> pc, std::string kind,
                                         std::string to_user);
    void on_track(const std::shared_ptr<RemoteTrack>& track);
    void on_connection_state(const std::shared_ptr<PeerConnection>& pc);
    QCoro::Task<> _connection_timeout_watchdog(std::shared_ptr<PeerConnection> pc);
    // The peer's description once judged; absent when the call was refused (the
    // peer told, the call ended) or ended meanwhile.
    QCoro::Task<std::optional<SessionDescription>>
    accepted_description(std::string from_user, std::string expected_type, std::string payload);
    QCoro::Task<> refuse(std::string peer);
    QCoro::Task<> end_call_impl();

    // A task of this manager that resumes after the manager is gone (a window closed
    // mid-call) must not touch it: each keeps a weak copy of this token and checks it
    // after every wait and every hook call.
    using Liveness = std::weak_ptr<const bool>;
    Liveness liveness() const { return alive_; }

    RtcSignalSender session_;
    std::shared_ptr<PeerConnection> pc_;
    std::optional<std::string> peer_id_;
    // The peer of the call that ended last: its hang-up may arrive after the
    // media link already reported the close.
    std::optional<std::string> last_peer_id_;
    // Shared with the thread that opens it, which may finish after a time-out.
    std::shared_ptr<MediaPlayer> player_;
    RemoteTrackHook on_remote_track_;
    CallEndedHook on_call_ended_;
    StateHook on_state_change_;
    FrameCallback on_video_frame_;
    TrackFanOut _relay;
    std::optional<std::string> last_media_error_;
    QTimer* _watchdog_task = nullptr;
    bool _ending = false;
    // A description is being judged; no other call may start meanwhile.
    bool judging_ = false;
    // A call's devices are opening; its peer connection comes next.
    bool starting_ = false;
    // Counts ended calls, so a task that waited knows its call is gone.
    uint64_t ended_calls_ = 0;
    CallAuthentication authentication_;
    TrustHook on_trust_;
    std::optional<std::string> speaker_device_;
    std::unique_ptr<Ringer> ringer_;
    // The tracks this call sends, and whether each is muted.
    std::shared_ptr<LocalTrack> sent_audio_;
    std::shared_ptr<LocalTrack> sent_video_;
    bool microphone_muted_ = false;
    bool camera_muted_ = false;
    std::vector<std::unique_ptr<AudioSink>> audio_sinks_;
    VoiceProcessingOptions voice_options_;
    // The call's microphone processing, fed by its audio sinks; none when all is off.
    std::shared_ptr<VoiceProcessor> voice_;
    std::vector<std::unique_ptr<VideoSink>> video_sinks_;

    Timings timings_;
    std::string audio_format_ = CAPTURE_INPUT_FORMAT;
    std::string video_format_ = CAPTURE_INPUT_FORMAT;
    std::function<std::optional<std::string>()> default_input_;
    std::function<void(MediaPlayer&)> player_observer_;
    std::function<void(AudioSink&)> audio_sink_observer_;
    std::function<void(const std::string&)> on_media_error_;
    std::function<std::vector<TurnServer>()> turn_provider_;
    bool relay_only_ = false;
    // Reset first thing in the destructor.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

// Runs a task nobody waits for; its failure is written to standard error.
void spawn_call_task(QCoro::Task<> task, std::string what);

} // namespace vesparo
