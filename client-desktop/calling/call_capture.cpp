// The capture side of a call: the microphone and camera opened before the peer
// connection is made, and handed to it.
#include "call_manager.h"

#include "call_log.h"
#include "calling_constants.h"
#include "devices.h"
#include "gst_support.h"
#include "off_thread.h"
#include "voice_processing.h"

namespace vesparo {
namespace {

bool given(const std::optional<std::string>& name) {
    return name && !name->empty();
}

// A capture source, or why it could not be opened.
struct OpenedPlayer {
    std::shared_ptr<MediaPlayer> player;
    std::optional<std::string> error;
};

// Any thread: opening a device may block (FFmpeg probes its streams).
OpenedPlayer open_inputs(const std::vector<MediaInput>& inputs) {
    OpenedPlayer out;
    try {
        out.player = std::make_shared<MediaPlayer>(inputs);
    } catch (const MediaDeviceError& e) {
        out.error = std::string(MediaDeviceError::KIND) + ": " + e.what();
    } catch (const std::exception& e) {
        out.error = std::string("Error: ") + e.what();
    }
    return out;
}

} // namespace

QCoro::Task<std::shared_ptr<MediaPlayer>>
CallManager::open_player(std::optional<std::string> mic_name,
                         std::optional<std::string> camera_name) {
    const Liveness alive = liveness();
    std::optional<std::string> mic = mic_name;
    if (!given(mic))
        mic = default_input_ ? default_input_() : default_input_device_name();
    const std::optional<std::string> camera = given(camera_name) ? camera_name : std::nullopt;
    if (!source_string(mic, camera)) {
        call_log_line("[calling] WARNING: no microphone or camera resolved -- this side will "
                      "send no media. Check that a default input device exists and " +
                      std::string(AUDIO_LIBRARY_NAME) + " is installed.");
        co_return std::shared_ptr<MediaPlayer>();
    }
    const std::vector<MediaInput> inputs =
        capture_inputs(mic, audio_format_, camera, video_format_);
    const std::string device = given(mic) ? *mic : *camera;
    // Off the GUI thread: FFmpeg's opening and stream probing block for a while.
    // Every temporary is named: GCC 12 destroys those inside a co_await twice.
    std::function<OpenedPlayer()> work = [inputs] { return open_inputs(inputs); };
    QCoro::Task<OpenedPlayer> opening =
        run_off_thread<OpenedPlayer>(std::move(work), DEVICE_OPEN_TIMEOUT);
    OpenedPlayer opened;
    try {
        opened = co_await std::move(opening);
    } catch (const TimeoutError&) {
        opened.error = "Error: the device did not open in time";
    }
    if (alive.expired())
        co_return std::shared_ptr<MediaPlayer>();
    if (opened.error)
        report_media_error(device, *opened.error);
    co_return opened.player;
}

QCoro::Task<std::optional<std::shared_ptr<MediaPlayer>>>
CallManager::open_devices(std::string peer, std::optional<std::string> mic_name,
                          std::optional<std::string> camera_name) {
    const Liveness alive = liveness();
    const uint64_t call = ended_calls_;
    // Busy from here, and the peer's hang-up meanwhile ends the start.
    starting_ = true;
    peer_id_ = peer;
    start_gstreamer_warm_up(); // in case the window did not
    std::shared_ptr<MediaPlayer> player = co_await open_player(mic_name, camera_name);
    if (alive.expired() || ended_calls_ != call)
        co_return std::nullopt;
    // The connection is made next: its plugins and DTLS key are loaded and made
    // off the GUI thread first.
    co_await gstreamer_warmed_up(GST_WARM_UP_WAIT);
    if (alive.expired() || ended_calls_ != call)
        co_return std::nullopt;
    co_return player;
}

void CallManager::report_media_error(const std::string& device, std::string error) {
    player_.reset();
    last_media_error_ = std::move(error);
    call_log_line("[calling] WARNING: failed to open media device (" + device +
                  "): " + *last_media_error_);
    call_log_line("[calling] Call will proceed as a connection-only/no-media session unless this "
                  "is fixed.");
    if (on_media_error_)
        on_media_error_(*last_media_error_);
}

void CallManager::send_capture(const std::shared_ptr<PeerConnection>& pc,
                               std::shared_ptr<MediaPlayer> player) {
    if (!player)
        return;
    player_ = std::move(player);
    voice_ = voice_options_.any()
                 ? std::make_shared<VoiceProcessor>(voice_options_, ECHO_PATH_DELAY)
                 : nullptr;
    player_->set_voice_processor(voice_);
    if (player_observer_)
        player_observer_(*player_);
    if (player_->audio()) {
        sent_audio_ = _relay.subscribe(player_->audio());
        sent_audio_->set_muted(microphone_muted_);
        pc->addTrack(sent_audio_);
    }
    if (player_->video()) {
        sent_video_ = _relay.subscribe(player_->video());
        sent_video_->set_muted(camera_muted_);
        pc->addTrack(sent_video_);
    }
}

} // namespace vesparo
