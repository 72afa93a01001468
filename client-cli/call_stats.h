#pragma once
// What one side of a call received, for the summary line of vesparo-cli.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_frames.h"

namespace vesparo::cli {

class CallStats {
public:
    // Received audio kept for the frequency analysis: the most recent seconds.
    static constexpr int KEEP_SECONDS = 4;

    using Clock = std::chrono::steady_clock;

    // Tones whose level the summary reports (Hz).
    void set_tones(std::vector<double> tones_hz) { tones_hz_ = std::move(tones_hz); }

    void add_audio(const AudioFrame& frame);
    // Audio thread: one buffer the playback callback filled; never waits.
    void add_playback(const int16_t* out, unsigned long frames, int channels);
    void add_video(const RgbImage& image, Clock::time_point now = Clock::now());

    // {"event":"summary","audio_frames":...,"audio_rate":...,"audio_channels":...,
    //  "audio_peak_hz":...,"video_frames":...,"video_width":...,"video_height":...,
    //  "video_longest_gap_ms":...,"playback_callbacks":...,"playback_silent_callbacks":...} and,
    //  with tones set, "audio_tone_db":{"440":-18.1,...}
    // (dB of full scale over the recent seconds; see tone_level_db).
    nlohmann::ordered_json summary() const;

    std::uint64_t audio_frames() const { return audio_frames_; }
    std::uint64_t video_frames() const { return video_frames_; }

private:
    std::uint64_t audio_frames_ = 0;
    int audio_rate_ = 0;
    int audio_channels_ = 0;
    std::vector<int16_t> mono_; // down-mixed, at audio_rate_
    std::uint64_t video_frames_ = 0;
    int video_width_ = 0;
    int video_height_ = 0;
    // Longest time between two received video frames: a stream that stalls after a
    // loss until a keyframe comes shows it.
    Clock::time_point last_video_;
    Clock::duration longest_video_gap_{};
    std::vector<double> tones_hz_;
    // Buffers handed to the output device, and those of them all silence: playback
    // that ran dry, or received audio that was silent.
    std::atomic<std::uint64_t> playback_callbacks_{0};
    std::atomic<std::uint64_t> playback_silent_{0};
};

} // namespace vesparo::cli
