#pragma once
#include "error.h"
#include "local_track.h"
#include "voice_processing.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesparo {

// Failure to open or read a capture device.
class MediaDeviceError : public Error {
public:
    using Error::Error;
    static constexpr const char* KIND = "MediaDeviceError";
};

// One FFmpeg input: input format and the input's name (device, file or filter graph).
struct MediaInput {
    std::string format;
    std::string url;
    bool operator==(const MediaInput&) const = default;
};

// The capture source: opens FFmpeg inputs, decodes them on reader threads and
// delivers raw frames (S16 48 kHz audio, I420 video) to at most one audio and one
// video track. Inputs that are not live (test filters, files) are paced to real time.
class MediaPlayer {
public:
    // Opens by a DirectShow-style source string ("video=A:audio=B") and input format.
    MediaPlayer(const std::string& source, const std::string& format);
    explicit MediaPlayer(const std::vector<MediaInput>& inputs);
    ~MediaPlayer();
    MediaPlayer(const MediaPlayer&) = delete;
    MediaPlayer& operator=(const MediaPlayer&) = delete;

    std::shared_ptr<LocalTrack> audio() const { return audio_; }
    std::shared_ptr<LocalTrack> video() const { return video_; }

    // Ends the reader threads; frames stop. Called by the destructor.
    void stop();

    // The FFmpeg inputs a source string stands for on this platform. "dshow" names are
    // mapped to local devices: "Camera {i}" to V4L2 /dev/video{i}, a microphone to
    // PulseAudio or ALSA. Any other format takes the names as its inputs unchanged.
    static std::vector<MediaInput> inputs_for(const std::string& source, const std::string& format);

    // Benchmark hook, on the reader thread: presentation time in seconds of each
    // audio frame as it is delivered.
    void set_audio_probe(std::function<void(double)> probe);

    // Microphone audio goes through `processor` (on the reader thread) before the
    // track gets it; none sends it unchanged.
    void set_voice_processor(std::shared_ptr<VoiceProcessor> processor);

private:
    struct Input;
    void open(const std::vector<MediaInput>& inputs);
    void run(Input* input);

    std::vector<std::unique_ptr<Input>> inputs_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::shared_ptr<LocalTrack> audio_;
    std::shared_ptr<LocalTrack> video_;
    std::shared_ptr<std::function<void(double)>> audio_probe_;
    std::shared_ptr<VoiceProcessor> voice_;
    std::mutex probe_mutex_;
};

} // namespace vesparo
