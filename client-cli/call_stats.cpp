/*
 * Collects what one side of a call received and turns it into the summary line. add_audio mixes
 * frames down to mono and keeps a bounded stretch of recent samples, add_video tracks size and
 * gaps, and add_playback counts buffers. summary() analyses the kept samples only when asked, so
 * receiving stays cheap. Only the playback counters are atomic, because add_playback runs on the
 * audio thread; calls that touch the other fields must not overlap.
 */
#include "call_stats.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "audio_peak.h"
#include "audio_sink.h"

namespace vesparo::cli {
namespace {

// "440" for 440 Hz, "440.5" for 440.5 Hz.
std::string hz_key(double hz) {
    // A stream's default format gives six significant digits without trailing zeros, so 1234.567
    // becomes "1234.57".
    std::ostringstream text;
    text << hz;
    return text.str();
}

} // namespace

void CallStats::add_audio(const AudioFrame& frame) {
    // Counted before the check below, so a frame without usable format still shows in
    // audio_frames.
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
        // Summed as int because two loud int16_t samples overflow their own type: 30000 + 30000
        // gives 60000, and the mean 30000 fits again.
        int sum = 0;
        for (int c = 0; c < channels; ++c) {
            sum += block.data[static_cast<size_t>(row) * channels + c];
        }
        mono_.push_back(static_cast<int16_t>(sum / channels));
    }
    // Trimmed in steps so that the cost per sample stays constant.
    const size_t keep = static_cast<size_t>(audio_rate_) * KEEP_SECONDS;
    // At 48000 Hz keep is 192000: the buffer grows past 384000 samples, then drops to the newest
    // 192000 in one move.
    if (mono_.size() > 2 * keep) {
        mono_.erase(mono_.begin(), mono_.end() - static_cast<std::ptrdiff_t>(keep));
    }
}

void CallStats::add_playback(const int16_t* out, unsigned long frames, int channels) {
    // A channel count below one is read as one. With no frames the range is empty, which all_of
    // accepts, so that buffer counts as silent.
    const unsigned long n = frames * static_cast<unsigned long>(std::max(channels, 1));
    playback_callbacks_.fetch_add(1, std::memory_order_relaxed);
    if (std::all_of(out, out + n, [](int16_t v) { return v == 0; })) {
        playback_silent_.fetch_add(1, std::memory_order_relaxed);
    }
}

void CallStats::add_video(const RgbImage& image, Clock::time_point now) {
    // The first frame has no predecessor, and last_video_ is not set yet. Frames at 0, 40 and 1040
    // ms give a longest gap of 1000 ms.
    if (video_frames_ > 0) {
        longest_video_gap_ = std::max(longest_video_gap_, now - last_video_);
    }
    last_video_ = now;
    ++video_frames_;
    video_width_ = image.width;
    video_height_ = image.height;
}

nlohmann::ordered_json CallStats::summary() const {
    const size_t keep = static_cast<size_t>(audio_rate_) * KEEP_SECONDS;
    std::span<const int16_t> recent(mono_);
    // Between trims mono_ may hold up to twice the wanted stretch, so the older part is left out
    // here.
    if (recent.size() > keep) {
        recent = recent.last(keep);
    }
    const double peak = dominant_frequency_hz(recent, audio_rate_);
    const auto gap_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(longest_video_gap_).count();
    nlohmann::ordered_json line = {{"event", "summary"},
                                   {"audio_frames", audio_frames_},
                                   {"audio_rate", audio_rate_},
                                   {"audio_channels", audio_channels_},
                                   {"audio_peak_hz", std::round(peak * 10.0) / 10.0},
                                   {"video_frames", video_frames_},
                                   {"video_width", video_width_},
                                   {"video_height", video_height_},
                                   {"video_longest_gap_ms", gap_ms},
                                   {"playback_callbacks", playback_callbacks_.load()},
                                   {"playback_silent_callbacks", playback_silent_.load()}};
    // Without tones the key is absent rather than an empty object.
    if (!tones_hz_.empty()) {
        nlohmann::ordered_json levels = nlohmann::ordered_json::object();
        for (const double hz : tones_hz_) {
            const double db = tone_level_db(recent, audio_rate_, hz);
            levels[hz_key(hz)] = std::round(db * 10.0) / 10.0;
        }
        line["audio_tone_db"] = std::move(levels);
    }
    return line;
}

} // namespace vesparo::cli
