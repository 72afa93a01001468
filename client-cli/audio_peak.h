#pragma once
// The dominant frequency of a stretch of audio, for the call summary of vesparo-cli.
#include <cstdint>
#include <span>

namespace vesparo::cli {

// Averaged power spectrum (Hann windows of up to 16384 samples, half overlapping)
// of mono samples at `rate` Hz; returns the frequency in Hz of its strongest
// component above 20 Hz, refined between bins, or 0 for silence or fewer than 1024
// samples.
double dominant_frequency_hz(std::span<const int16_t> mono, int rate);

} // namespace vesparo::cli
