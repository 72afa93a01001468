#pragma once
// What one side of a call received, for the summary line of vesparo-cli.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "media_frames.h"

namespace vesparo::cli {

class CallStats {
public:
    // Received audio kept for the frequency analysis: the most recent seconds.
    static constexpr int KEEP_SECONDS = 4;

    void add_audio(const AudioFrame& frame);
    void add_video(const RgbImage& image);

    // {"event":"summary","audio_frames":...,"audio_rate":...,"audio_channels":...,
    //  "audio_peak_hz":...,"video_frames":...,"video_width":...,"video_height":...}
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
};

} // namespace vesparo::cli
