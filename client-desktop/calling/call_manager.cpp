/*
 * Runs one call at a time as a set of coroutines. An outgoing or incoming call opens the local
 * devices, makes a peer connection, trades session descriptions through the sender given at
 * construction, and plays the peer's tracks in sinks. The manager may be destroyed, or the call
 * ended, while a step waits, so the steps test a liveness token and compare pc_ with their own
 * copy before touching members again. Connection changes and a one-shot watchdog both lead to
 * end_call, which stops the sinks, closes the connection and then reports the end.
 */
#include "call_manager.h"

#include "gst_support.h"

#include "call_log.h"
#include "devices.h"
#include "error.h"

#include <QScopeGuard>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

namespace vesparo {

namespace {

// The task and its label are taken by value so that both live in this coroutine's frame until the
// task ends. Nobody waits for the result, so a standard exception ends up as a log line here.
QCoro::Task<> run_logged(QCoro::Task<> task, std::string what) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        call_log_error("[calling] " + what + " failed: " + e.what());
    }
}

bool given(const std::optional<std::string>& name) {
    return name && !name->empty();
}

} // namespace

void spawn_call_task(QCoro::Task<> task, std::string what) {
    run_logged(std::move(task), std::move(what)); // runs on; frees itself when done
}

CallManager::CallManager(RtcSignalSender session, RemoteTrackHook on_remote_track,
                         CallEndedHook on_call_ended, StateHook on_state_change,
                         FrameCallback on_video_frame, QObject* parent)
    : QObject(parent), session_(std::move(session)), on_remote_track_(std::move(on_remote_track)),
      on_call_ended_(std::move(on_call_ended)), on_state_change_(std::move(on_state_change)),
      on_video_frame_(std::move(on_video_frame)) {
    // The window has opened: the engine's warm-up runs while the user looks.
    start_gstreamer_warm_up();
}

CallManager::~CallManager() {
    // Goes first, so that a coroutine resumed during or after the teardown finds its token expired
    // and leaves the members alone.
    alive_.reset();
    if (_watchdog_task)
        _watchdog_task->stop();
    audio_sinks_.clear();
    video_sinks_.clear();
    if (pc_) {
        // The connection outlives its manager only while it closes; waits of this
        // manager's tasks on it end with the close.
        QObject::disconnect(pc_.get(), nullptr, this, nullptr);
        spawn_call_task(std::exchange(pc_, nullptr)->close(), "closing the peer connection");
    }
    player_.reset();
}

std::string CallManager::make_payload(const SessionDescription& description,
                                      std::optional<std::string> sig) {
    return write_call_payload({description.sdp, description.type, std::move(sig)});
}

// Keeps only the SDP and its type; a signature added by make_payload does not come back from here.
SessionDescription CallManager::parse_payload(const std::string& payload) {
    CallDescriptionPayload read = read_call_payload(payload);
    return SessionDescription{std::move(read.sdp), std::move(read.type)};
}

// An empty name counts as a missing one. Microphone "Mic" and camera "Cam" give
// "video=Cam:audio=Mic", the microphone alone gives "audio=Mic", and neither gives nullopt, which
// open_player takes as having no media to send.
std::optional<std::string> CallManager::source_string(const std::optional<std::string>& mic,
                                                      const std::optional<std::string>& camera) {
    if (given(mic) && given(camera))
        return "video=" + *camera + ":audio=" + *mic;
    if (given(camera))
        return "video=" + *camera;
    if (given(mic))
        return "audio=" + *mic;
    return std::nullopt;
}

// Plans which inputs to open. Two devices share one input only if their formats are equal;
// otherwise each gets its own, microphone first, because inputs_for takes a single format per
// source. No device gives an empty list.
std::vector<MediaInput> CallManager::capture_inputs(const std::optional<std::string>& mic,
                                                    const std::string& audio_format,
                                                    const std::optional<std::string>& camera,
                                                    const std::string& video_format) {
    if (audio_format == video_format || !given(mic) || !given(camera)) {
        const std::optional<std::string> source = source_string(mic, camera);
        if (!source)
            return {};
        // A lone device gets its own format. With both devices present the formats are equal on
        // this path, so choosing the audio one changes nothing.
        return MediaPlayer::inputs_for(*source, given(mic) ? audio_format : video_format);
    }
    std::vector<MediaInput> inputs = MediaPlayer::inputs_for("audio=" + *mic, audio_format);
    for (MediaInput& in : MediaPlayer::inputs_for("video=" + *camera, video_format))
        inputs.push_back(std::move(in));
    return inputs;
}

// Makes the call's connection and wires its signals to this manager; throws before changing
// anything if there already is one. speaker_device_ must be set by then, and the caller adds its
// tracks right after.
std::shared_ptr<PeerConnection> CallManager::_new_pc(const std::string& peer_id) {
    if (pc_)
        throw Error("a call is already in progress");
    auto pc = PeerConnection::create(IceServers{
        STUN_URL, turn_provider_ ? turn_provider_() : std::vector<TurnServer>{}, relay_only_});
    // The peer's audio will need PortAudio; have it ready by then.
    prepare_audio_library();
    pc_ = pc;
    peer_id_ = peer_id;
    starting_ = false;
    pc->createDataChannel(KEEPALIVE_CHANNEL_LABEL);
    pc->set_heartbeat(timings_.heartbeat, timings_.peer_silence);
    // The handlers below are stored with the connection itself or in the timer. A strong pointer
    // in them would keep the connection alive after the call has let go of it.
    std::weak_ptr<PeerConnection> weak = pc;
    connect(pc.get(), &PeerConnection::track, this,
            [this](std::shared_ptr<RemoteTrack> track) { on_track(track); });
    connect(pc.get(), &PeerConnection::connectionstatechange, this, [this, weak] {
        if (auto p = weak.lock())
            on_connection_state(p);
    });
    // The previous call's timer has a handler bound to the previous connection, so each connection
    // gets a new timer. On the first call this deletes a null pointer, which does nothing.
    delete _watchdog_task;
    _watchdog_task = new QTimer(this);
    _watchdog_task->setSingleShot(true);
    _watchdog_task->setInterval(timings_.watchdog);
    connect(_watchdog_task, &QTimer::timeout, this, [this, weak] {
        if (auto p = weak.lock())
            spawn_call_task(_connection_timeout_watchdog(p), "connection watchdog");
    });
    _watchdog_task->start();
    return pc;
}

void CallManager::on_track(const std::shared_ptr<RemoteTrack>& track) {
    if (track->kind() == RemoteTrack::Kind::Audio) {
        auto sink = std::make_unique<AudioSink>(track, speaker_device_);
        // The echo reference and the observer have to be in place before start, when frames begin
        // to flow.
        sink->set_echo_reference(voice_);
        if (audio_sink_observer_)
            audio_sink_observer_(*sink);
        sink->start();
        audio_sinks_.push_back(std::move(sink));
    } else {
        auto sink = std::make_unique<VideoSink>(track, on_video_frame_);
        sink->start();
        video_sinks_.push_back(std::move(sink));
    }
    if (on_remote_track_)
        on_remote_track_(track);
}

void CallManager::on_connection_state(const std::shared_ptr<PeerConnection>& pc) {
    const std::string state = pc->connectionState();
    call_log_line("[calling] connection state -> " + state);
    // Taken before the hook runs, because the hook may destroy this manager, for example by
    // closing its window.
    const Liveness alive = liveness();
    if (on_state_change_)
        on_state_change_(state);
    if (alive.expired())
        return;
    // A "closed" reported while end_call is itself closing the connection does no harm: _ending
    // makes the second end_call return at once.
    if (state == "failed" || state == "closed" || state == "disconnected")
        spawn_call_task(end_call(), "end_call");
}

// Runs once when the timer fires. The timer is not stopped on connecting, so a call that got
// through is recognised here by its state; any state but "connected" or "closed" ends the call.
QCoro::Task<> CallManager::_connection_timeout_watchdog(std::shared_ptr<PeerConnection> pc) {
    const Liveness alive = liveness();
    const std::string state = pc->connectionState();
    if (state == "connected" || state == "closed")
        co_return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(timings_.watchdog).count());
    call_log_line(std::string("[calling] TIMEOUT after ") + seconds + "s -- still stuck at '" +
                  state +
                  "'. Likely a firewall blocking UDP, or NAT type STUN can't traverse (would need "
                  "TURN).");
    if (on_state_change_)
        on_state_change_("timeout");
    if (alive.expired())
        co_return;
    co_await end_call();
}

// Waits until gathering is complete, the connection is closed or the time is up. Running out of
// time is not an error: the description then goes out with the candidates found so far.
QCoro::Task<> CallManager::_wait_for_ice_gathering_complete(std::shared_ptr<PeerConnection> pc) {
    if (!pc || pc->iceGatheringState() == "complete")
        co_return;
    // One deadline covers all rounds of the loop. If the limit were 5 s and a state change came
    // after 2 s, the next wait would get the remaining 3 s, not a fresh 5.
    const auto deadline = std::chrono::steady_clock::now() + timings_.gathering;
    while (!pc->is_closed() && pc->iceGatheringState() != "complete") {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            co_return; // send what was gathered so far
        // A state change need not mean "complete", so every round waits on a new one-shot and
        // tests the state again. The connection is the context object, which keeps the handler
        // independent of this manager's lifetime.
        const auto changed = std::make_shared<OneShot<bool>>();
        const QMetaObject::Connection connection =
            connect(pc.get(), &PeerConnection::icegatheringstatechange, pc.get(),
                    [changed] { changed->complete(true); });
        // Disconnects on every way out of the round, the timeout included, so handlers do not pile
        // up on the connection.
        const auto disconnect = qScopeGuard([&] { QObject::disconnect(connection); });
        try {
            co_await OneShot<bool>::wait(changed, left);
        } catch (const TimeoutError&) {
            co_return; // send what was gathered so far
        }
    }
}

// Reads the description back from the connection instead of taking the created offer or answer, so
// that it includes the candidates gathered since. The signature, if a signer is set, covers the
// recipient, the type and this exact SDP.
QCoro::Task<> CallManager::send_local_description(std::shared_ptr<PeerConnection> pc,
                                                  std::string kind, std::string to_user) {
    const std::optional<SessionDescription> local = pc->localDescription();
    if (!local)
        throw Error("the peer connection has no local description");
    // The sender may be a coroutine whose captures live in its function object: a
    // copy in this frame keeps them alive while it waits, even without the manager.
    const RtcSignalSender send = session_;
    std::optional<std::string> sig;
    if (authentication_.sign)
        sig = authentication_.sign(to_user, local->type, local->sdp);
    co_await send(std::move(kind), std::move(to_user), make_payload(*local, std::move(sig)));
}

QCoro::Task<> CallManager::start_call(std::string peer_id, std::optional<std::string> mic_name,
                                      std::optional<std::string> camera_name,
                                      std::optional<std::string> speaker_name, bool with_video) {
    if (busy())
        throw Error("a call is already in progress");
    const Liveness alive = liveness();
    // Named, not a temporary inside the co_await: GCC 12 destroys those twice.
    const std::optional<std::string> camera = with_video ? camera_name : std::nullopt;
    // Two levels of emptiness: no outer value means the call ended meanwhile, while a null player
    // inside means that no device opened and the call goes on without sending media.
    std::optional<std::shared_ptr<MediaPlayer>> player =
        co_await open_devices(peer_id, mic_name, camera);
    if (!player)
        co_return; // ended while the devices opened
    // Set before the connection exists, because on_track passes it to each audio sink it makes.
    speaker_device_ = speaker_name;
    auto pc = _new_pc(peer_id);
    // After each wait: stop if the manager is gone or the call was ended meanwhile.
    auto ended = [&] { return alive.expired() || pc_ != pc; };
    // Tracks go on before the event loop runs again: webrtcbin negotiates at once.
    send_capture(pc, std::move(*player));
    const SessionDescription offer = co_await pc->createOffer();
    if (ended())
        co_return;
    co_await pc->setLocalDescription(offer);
    if (ended())
        co_return;
    // Gathering starts with the local description, and the offer is held back until it is done
    // because handle_ice takes no candidates later.
    co_await _wait_for_ice_gathering_complete(pc);
    if (ended())
        co_return;
    co_await send_local_description(pc, "offer", peer_id);
}

// Answers an incoming call. The offer is checked before any device is opened, so a rejected one
// never turns on the microphone or camera.
QCoro::Task<> CallManager::handle_offer(std::string from_user, std::string payload,
                                        std::optional<std::string> mic_name,
                                        std::optional<std::string> camera_name,
                                        std::optional<std::string> speaker_name) {
    if (busy())
        throw Error("a call is already in progress");
    const Liveness alive = liveness();
    stop_ringing();
    const std::optional<SessionDescription> accepted =
        co_await accepted_description(from_user, "offer", std::move(payload));
    if (!accepted || alive.expired())
        co_return;
    const SessionDescription& offer = *accepted;
    // The camera is opened only if the offer has a video section; an audio-only offer is answered
    // without it even when a camera name was given.
    const bool video = offer.sdp.find("m=video") != std::string::npos;
    // Named, not a temporary inside the co_await: GCC 12 destroys those twice.
    const std::optional<std::string> camera = video ? camera_name : std::nullopt;
    std::optional<std::shared_ptr<MediaPlayer>> player =
        co_await open_devices(from_user, mic_name, camera);
    if (!player)
        co_return; // ended while the devices opened
    speaker_device_ = speaker_name;
    auto pc = _new_pc(from_user);
    auto ended = [&] { return alive.expired() || pc_ != pc; };
    // The reverse of start_call's order: the remote offer goes in first, so that the local tracks
    // are added to the media it describes and createAnswer has an offer to answer.
    co_await pc->setRemoteDescription(offer);
    if (ended())
        co_return;
    send_capture(pc, std::move(*player));
    const SessionDescription answer = co_await pc->createAnswer();
    if (ended())
        co_return;
    co_await pc->setLocalDescription(answer);
    if (ended())
        co_return;
    co_await _wait_for_ice_gathering_complete(pc);
    if (ended())
        co_return;
    co_await send_local_description(pc, "answer", from_user);
}

// Applies the peer's answer to the call in progress; without a connection or a peer it is ignored.
QCoro::Task<> CallManager::handle_answer(std::string payload) {
    if (!pc_ || !peer_id_)
        co_return;
    const Liveness alive = liveness();
    // This copy keeps the connection alive across the wait, so a later call's connection cannot
    // reuse its address and pass the comparison below.
    auto pc = pc_;
    const std::optional<SessionDescription> answer =
        co_await accepted_description(*peer_id_, "answer", std::move(payload));
    if (!answer || alive.expired() || pc_ != pc)
        co_return;
    co_await pc->setRemoteDescription(*answer);
}

// Separate candidates are ignored: both sides send their description after gathering, with the
// candidates inside the SDP.
QCoro::Task<> CallManager::handle_ice(std::string) {
    co_return;
}

// Guards the teardown against running twice at once. A second caller returns immediately, possibly
// before the first has finished. The flag is cleared after a failure too, or no later call could
// be ended.
QCoro::Task<> CallManager::end_call() {
    if (_ending)
        co_return;
    const Liveness alive = liveness();
    _ending = true;
    try {
        co_await end_call_impl();
    } catch (...) {
        if (!alive.expired())
            _ending = false;
        throw;
    }
    if (!alive.expired())
        _ending = false;
}

QCoro::Task<> CallManager::end_call_impl() {
    const Liveness alive = liveness();
    // Tells a start that is still opening devices that it is over: if open_devices noted 3 and
    // this makes it 4, it returns nullopt and no connection is made.
    ++ended_calls_;
    starting_ = false; // a start still waiting for its devices stops there
    stop_ringing();
    if (_watchdog_task)
        _watchdog_task->stop();
    for (auto& s : audio_sinks_)
        s->stop();
    audio_sinks_.clear();
    for (auto& s : video_sinks_)
        s->stop();
    video_sinks_.clear();
    if (pc_) {
        // pc_ is emptied before the wait, so that a start or answer resumed while the connection
        // closes sees a different pointer and stops.
        auto pc = std::move(pc_);
        pc_.reset();
        co_await pc->close();
        if (alive.expired())
            co_return; // its destructor has taken the rest down, without hooks
    }
    player_.reset();
    sent_audio_.reset();
    sent_video_.reset();
    // Also runs when there was no connection yet. peer_id_ is still set during the hook, and the
    // hook may destroy the manager, hence the check after it.
    if (on_call_ended_)
        on_call_ended_();
    if (!alive.expired() && peer_id_) {
        last_peer_id_ = std::move(peer_id_);
        // A moved-from optional still holds a value, so it has to be cleared explicitly.
        peer_id_.reset();
    }
}

} // namespace vesparo
