#pragma once
// Echo cancellation, noise suppression and automatic gain control of the
// microphone, on the WebRTC audio processing module (kept out of this header).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesparo {

struct VoiceProcessingOptions {
    bool echo_cancellation = true;
    bool noise_suppression = true;
    bool gain_control = true;
    bool any() const { return echo_cancellation || noise_suppression || gain_control; }
    bool operator==(const VoiceProcessingOptions&) const = default;
};

// The far end ("reference") is exactly what playback hands the output device:
// add_reference copies it into a ring without waiting. The near end goes through
// process on the capture thread, which first hands the module every reference frame
// that has arrived since, so both streams reach it in the order they happened; the
// delay from a reference frame's hand-over to its echo in the capture is given to
// the module (and refined by its own delay estimation).
class VoiceProcessor {
public:
    static constexpr int RATE = 48000;
    static constexpr std::size_t FRAME = RATE / 100; // the module works in 10 ms frames

    VoiceProcessor(VoiceProcessingOptions options, std::chrono::milliseconds echo_delay);
    ~VoiceProcessor();
    VoiceProcessor(const VoiceProcessor&) = delete;
    VoiceProcessor& operator=(const VoiceProcessor&) = delete;

    const VoiceProcessingOptions& options() const { return options_; }
    std::chrono::milliseconds echo_delay() const { return echo_delay_; }

    // Playback thread: interleaved samples of `channels` at RATE. Never waits; when
    // the capture side does not keep up the newest samples are lost.
    void add_reference(const std::int16_t* samples, std::size_t frames, int channels);

    // Capture thread: interleaved samples of `channels` at RATE in, processed mono
    // samples out, in whole 10 ms frames (a remainder waits for the next call).
    std::vector<std::int16_t> process(const std::int16_t* samples, std::size_t frames,
                                      int channels);

private:
    struct Module;
    void feed_reference();

    const VoiceProcessingOptions options_;
    const std::chrono::milliseconds echo_delay_;
    std::unique_ptr<Module> module_;

    // Single-producer single-consumer ring of mono reference samples.
    std::vector<std::int16_t> ring_;
    std::atomic<std::size_t> written_{0};
    std::atomic<std::size_t> read_{0};

    std::vector<std::int16_t> pending_capture_; // capture thread
};

} // namespace vesparo
