#pragma once
#include <cstdint>
#include <optional>
#include <vector>

namespace vesparo {

// Samples of one decoded audio frame as the frame holds them: one-dimensional,
// or two-dimensional with `rows` rows of `cols` values (row-major).
struct SampleArray {
    int dims = 2;
    int rows = 0;
    int cols = 0;
    std::vector<int16_t> values;
};

// One decoded audio frame of a remote track.
struct AudioFrame {
    int sample_rate = 0;
    std::optional<int> layout_channels; // absent when the layout cannot be read
    SampleArray samples;
};

// One row per sample instant, one column per channel (interleaved when read in order).
struct SampleBlock {
    int channels = 1;
    std::vector<int16_t> data;
    int rows() const { return channels > 0 ? static_cast<int>(data.size()) / channels : 0; }
};

// One decoded video frame of a remote track: packed RGB rows `stride` bytes apart.
struct VideoFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> data;
};

// 8-bit RGB, three bytes per pixel, rows top to bottom without gaps.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> data;
};

// Raw media produced by the capture source and consumed by the send branches.
struct RawAudio {
    int sample_rate = 48000;
    int channels = 1;
    std::vector<int16_t> samples; // interleaved S16
};

struct RawVideo {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> i420; // tightly packed Y, U, V planes
};

} // namespace vesparo
