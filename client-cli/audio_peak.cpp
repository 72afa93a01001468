/*
 * Finds the strongest tone in a stretch of mono samples and measures the level of a given tone.
 * The two public functions share no state and can be called in either order. The search averages
 * FFT power spectra over overlapping windows, then refines the best bin; the level needs one
 * frequency only, so it runs a Goertzel recurrence instead of a whole spectrum.
 */
#include "audio_peak.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace vesparo::cli {
namespace {

constexpr std::size_t MIN_WINDOW = 1024;
constexpr std::size_t MAX_WINDOW = 16384;
constexpr double LOWEST_HZ = 20.0;

// In-place iterative radix-2 FFT; the size is a power of two.
void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    // Puts the input in bit-reversed order, with j as the reversed counter: for n = 8, i = 1, 2, 3
    // gives j = 4, 2, 6. Swapping only when i < j keeps a pair from being swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Each pass merges neighbouring transforms of len / 2 into one of len, so the passes must run
    // from short to long.
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += len) {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[start + k];
                const std::complex<double> v = a[start + k + len / 2] * w;
                a[start + k] = u + v;
                a[start + k + len / 2] = u - v;
                w *= step;
            }
        }
    }
}

} // namespace

double dominant_frequency_hz(std::span<const int16_t> mono, int rate) {
    if (rate <= 0 || mono.size() < MIN_WINDOW)
        return 0.0;
    // Takes the largest power of two that fits, up to the maximum: 5000 samples give 4096.
    std::size_t window = MIN_WINDOW;
    while (window * 2 <= std::min(mono.size(), MAX_WINDOW))
        window *= 2;

    std::vector<double> hann(window);
    for (std::size_t i = 0; i < window; ++i)
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                       static_cast<double>(window - 1));
    std::vector<double> power(window / 2 + 1, 0.0);
    std::vector<std::complex<double>> buf(window);
    std::size_t windows = 0;
    // Samples after the last full window are left out. The size check above guarantees at least
    // one window.
    for (std::size_t at = 0; at + window <= mono.size(); at += window / 2) {
        // Without removing the mean, a constant offset would leak through the Hann window into the
        // lowest bins.
        double mean = 0;
        for (std::size_t i = 0; i < window; ++i)
            mean += mono[at + i];
        mean /= static_cast<double>(window);
        for (std::size_t i = 0; i < window; ++i)
            buf[i] = {(mono[at + i] - mean) * hann[i], 0.0};
        fft(buf);
        for (std::size_t k = 0; k < power.size(); ++k)
            power[k] += std::norm(buf[k]);
        ++windows;
    }

    const double bin_hz = static_cast<double>(rate) / static_cast<double>(window);
    // At 48000 Hz and 16384 samples a bin is about 2.93 Hz wide, so the search starts at bin 7.
    // Bin 0, the constant part, is never searched.
    const std::size_t first =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(LOWEST_HZ / bin_hz)));
    if (first + 1 >= power.size())
        return 0.0;
    std::size_t best = first;
    // Stops one short of the last bin so that best + 1 exists for the parabola.
    for (std::size_t k = first; k + 1 < power.size(); ++k)
        if (power[k] > power[best])
            best = k;
    // A tone quieter than one least significant bit: nothing to name.
    const double floor = static_cast<double>(windows) * static_cast<double>(window) *
                         static_cast<double>(window) / 16.0;
    // A sine of amplitude 1 peaks at about window / 4 under a Hann window, hence window² / 16 for
    // each window summed.
    if (power[best] <= floor)
        return 0.0;
    // Parabola through the log powers around the peak (exact for a Gaussian-like peak).
    double offset = 0.0;
    if (best > first) {
        const double l = std::log(power[best - 1] + 1e-12);
        const double c = std::log(power[best] + 1e-12);
        const double r = std::log(power[best + 1] + 1e-12);
        const double denom = l - 2 * c + r;
        // Only a curve that bends down has a peak. Logs of 2, 4 and 3 give denom -3 and an offset
        // of about 0.17 bin towards the louder neighbour.
        if (denom < 0)
            offset = std::clamp(0.5 * (l - r) / denom, -0.5, 0.5);
    }
    return (static_cast<double>(best) + offset) * bin_hz;
}

double tone_level_db(std::span<const int16_t> mono, int rate, double hz) {
    const std::size_t block = rate > 0 ? static_cast<std::size_t>(rate) / 10 : 0;
    // The Hann formula divides by block - 1, so a block needs at least two samples.
    if (block < 2 || mono.size() < block || hz <= 0)
        return LEVEL_FLOOR_DB;
    // hz belongs below rate / 2: hz and rate - hz give the same coefficient.
    const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
    std::vector<double> hann(block);
    double window_sum = 0;
    for (std::size_t i = 0; i < block; ++i) {
        hann[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                       static_cast<double>(block - 1));
        window_sum += hann[i];
    }
    double power = 0;
    std::size_t blocks = 0;
    for (std::size_t at = 0; at + block <= mono.size(); at += block, ++blocks) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = 0; i < block; ++i) {
            const double s0 = mono[at + i] * hann[i] + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        // The squared magnitude at hz from the last two states; phase drops out, so blocks can be
        // averaged wherever the tone starts in them.
        power += s1 * s1 + s2 * s2 - coeff * s1 * s2;
    }
    // A windowed sine of amplitude A gives |X| = A * sum(window) / 2.
    const double amplitude = 2.0 * std::sqrt(power / static_cast<double>(blocks)) / window_sum;
    if (amplitude <= 0)
        return LEVEL_FLOOR_DB;
    // An amplitude of 3276.7 reads -20 dB.
    return std::max(LEVEL_FLOOR_DB, 20.0 * std::log10(amplitude / 32767.0));
}

} // namespace vesparo::cli
