#pragma once
// The dominant frequency of a stretch of audio and the level of given tones in it,
// for the call summary of vesparo-cli.
#include <cstdint>
#include <span>

namespace vesparo::cli {

// Averaged power spectrum (Hann windows of up to 16384 samples, half overlapping)
// of mono samples at `rate` Hz; returns the frequency in Hz of its strongest
// component above 20 Hz, refined between bins, or 0 for silence or fewer than 1024
// samples.
double dominant_frequency_hz(std::span<const int16_t> mono, int rate);

// Level in dB relative to full scale of the component at `hz` (a sine of amplitude
// 32767 reads 0 dB): Goertzel filters over Hann-windowed 100 ms blocks, power
// averaged, so that two tones a few tens of Hz apart are told apart and a tone that
// drifts by a fraction of a Hz still counts. Returns LEVEL_FLOOR_DB for silence or
// less than one block.
inline constexpr double LEVEL_FLOOR_DB = -120.0;
double tone_level_db(std::span<const int16_t> mono, int rate, double hz);

} // namespace vesparo::cli
