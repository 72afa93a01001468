#include "call_stats.h"

#include <cmath>

#include "audio_peak.h"
#include "audio_sink.h"

namespace vesparo::cli {

void CallStats::add_audio(const AudioFrame& frame) {
    ++audio_frames_;
    const auto [block, channels] = AudioSink::_frame_to_array(frame);
    if (channels <= 0 || frame.sample_rate <= 0) {
        return;
    }
    if (frame.sample_rate != audio_rate_) {
        mono_.clear(); // samples of another rate would blur the spectrum
    }
    audio_rate_ = frame.sample_rate;
    audio_channels_ = channels;
    for (int row = 0; row < block.rows(); ++row) {
        int sum = 0;
        for (int c = 0; c < channels; ++c) {
            sum += block.data[static_cast<size_t>(row) * channels + c];
        }
        mono_.push_back(static_cast<int16_t>(sum / channels));
    }
    // Trimmed in steps so that the cost per sample stays constant.
    const size_t keep = static_cast<size_t>(audio_rate_) * KEEP_SECONDS;
    if (mono_.size() > 2 * keep) {
        mono_.erase(mono_.begin(), mono_.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

void CallStats::add_video(const RgbImage& image) {
    ++video_frames_;
    video_width_ = image.width;
    video_height_ = image.height;
}

nlohmann::ordered_json CallStats::summary() const {
    const size_t keep = static_cast<size_t>(audio_rate_) * KEEP_SECONDS;
    std::span<const int16_t> recent(mono_);
    if (recent.size() > keep) {
        recent = recent.last(keep);
    }
    const double peak = dominant_frequency_hz(recent, audio_rate_);
    return {{"event", "summary"},
            {"audio_frames", audio_frames_},
            {"audio_rate", audio_rate_},
            {"audio_channels", audio_channels_},
            {"audio_peak_hz", std::round(peak * 10.0) / 10.0},
            {"video_frames", video_frames_},
            {"video_width", video_width_},
            {"video_height", video_height_}};
}

} // namespace vesparo::cli
