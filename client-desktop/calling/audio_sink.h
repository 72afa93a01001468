#pragma once
#include "audio_playback.h"
#include "backlog_guard.h"
#include "bounded_queue.h"
#include "media_frames.h"
#include "remote_track.h"

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vesparo {

// Plays one remote audio track on an output device. Frames are normalised into
// sample blocks on the GUI thread and handed to PortAudio's callback thread
// through a bounded queue that neither side waits on. The stream is opened,
// started and closed by audio jobs (audio_jobs.h), never on the GUI thread.
class AudioSink : public QObject {
    Q_OBJECT
public:
    AudioSink(std::shared_ptr<RemoteTrack> track, std::optional<std::string> output_device_name,
              QObject* parent = nullptr);
    ~AudioSink() override;

    void start();
    void stop();

    std::shared_ptr<RemoteTrack> track() const { return track_; }
    const std::optional<std::string>& output_device_name() const { return output_device_name_; }

    // One row per sample instant, one column per channel; returns the block and its channel count.
    static std::pair<SampleBlock, int> _frame_to_array(const AudioFrame& frame);

    // Body of the playback callback: fills `frames` rows of the stream's channel count.
    void _audio_callback(int16_t* out, unsigned long frames);
    // Puts a block into the queue without waiting; a full queue loses its oldest block.
    void _enqueue(SampleBlock block);

    BoundedQueue<SampleBlock>* _queue() const { return playback_ ? &playback_->queue() : nullptr; }
    // The output stream is open and started.
    bool stream_open() const { return phase_ == Phase::Playing; }
    bool running() const { return running_; }
    int stream_channels() const { return stream_channels_; }
    int stream_rate() const { return stream_rate_; }

    // Test and benchmark hook, called on the audio thread after each buffer is filled.
    // It must not wait or do I/O. It is not called once `stop` has returned.
    void set_callback_probe(CallbackProbe probe);
    // What this sink plays becomes the far end of `processor`'s echo cancellation.
    // Set before `start`.
    void set_echo_reference(std::shared_ptr<VoiceProcessor> processor) {
        echo_reference_ = std::move(processor);
    }
    // Called on the GUI thread with each frame as it is received (statistics of the
    // headless client); it must not keep the sink waiting.
    void set_frame_observer(std::function<void(const AudioFrame&)> observer) {
        frame_observer_ = std::move(observer);
    }
    // Test-only: channel count of the buffer the callback fills when no stream is open.
    void _set_stream_channels_for_testing(int channels);
    // Test-only: behave as if a stream of this format had been opened and started.
    void _set_playing_for_testing(int rate, int channels);

private:
    enum class Phase { Priming, Opening, Playing, Ended };

    void on_frames();
    void handle_frame(const AudioFrame& frame);
    void check_backlog();
    void request_stream(int rate, int channels);
    void on_stream_ready(const std::string& error);
    void fail(const std::string& message);
    void finish();
    void _close_stream();

    std::shared_ptr<RemoteTrack> track_;
    std::optional<std::string> output_device_name_;
    std::shared_ptr<AudioPlayback> playback_; // made by start
    Phase phase_ = Phase::Priming;
    bool close_posted_ = false;
    bool running_ = false;
    QMetaObject::Connection connection_;

    // receive-loop state (GUI thread)
    std::vector<SampleBlock> priming_;
    std::uint64_t received_ = 0;
    std::chrono::steady_clock::time_point last_diag_;
    int stream_channels_ = 0;
    int stream_rate_ = 0;
    BacklogGuard backlog_;

    CallbackProbe probe_;
    std::shared_ptr<VoiceProcessor> echo_reference_;
    std::function<void(const AudioFrame&)> frame_observer_;
};

} // namespace vesparo
