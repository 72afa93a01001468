// The WebRTC audio processing module on a simulated room: the far end is played,
// comes back into the microphone delayed and attenuated, and the near end talks too.
#include "voice_processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace vesparo;

namespace {

constexpr int RATE = VoiceProcessor::RATE;
constexpr std::size_t BLOCK = VoiceProcessor::FRAME;
// The room: the echo arrives this late and this much weaker than the far end.
constexpr std::size_t ECHO_DELAY_SAMPLES = RATE * 30 / 1000;
constexpr double ECHO_GAIN = 0.3;
constexpr double NEAR_FREQUENCY = 1000;

// Speech-like far end at a talker's level: noise with most of its power below about 1 kHz, its
// loudness swelling like syllables.
std::vector<std::int16_t> far_end(std::size_t n) {
    std::mt19937 generator(7);
    std::normal_distribution<double> noise(0, 50000);
    std::vector<std::int16_t> out(n);
    double low = 0, lower = 0;
    for (std::size_t i = 0; i < n; ++i) {
        low += 0.12 * (noise(generator) - low);
        lower += 0.12 * (low - lower);
        const double envelope = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * double(i) / RATE);
        out[i] = static_cast<std::int16_t>(std::clamp(lower * envelope, -32000., 32000.));
    }
    return out;
}

double power(const std::vector<std::int16_t>& s, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < s.size(); ++i)
        sum += double(s[i]) * s[i];
    return sum / double(s.size() - from);
}

// Power of one frequency (Goertzel) over the samples from `from` on.
double tone_power(const std::vector<std::int16_t>& s, std::size_t from, double frequency) {
    const double w = 2 * M_PI * frequency / RATE;
    double re = 0, im = 0;
    for (std::size_t i = from; i < s.size(); ++i) {
        re += s[i] * std::cos(w * double(i));
        im += s[i] * std::sin(w * double(i));
    }
    return (re * re + im * im) / double(s.size() - from);
}

struct RoomRun {
    std::vector<std::int16_t> microphone; // what the processor was given
    std::vector<std::int16_t> sent;       // what it gave back
};

// Plays `seconds` of far end through the room, 10 ms at a time as playback and
// capture would, optionally with the near end talking.
RoomRun through_room(VoiceProcessingOptions options, double seconds, bool near_talks) {
    VoiceProcessor processor(options, std::chrono::milliseconds(30));
    const std::size_t n = static_cast<std::size_t>(seconds * RATE);
    const std::vector<std::int16_t> far = far_end(n);
    RoomRun run;
    for (std::size_t at = 0; at + BLOCK <= n; at += BLOCK) {
        processor.add_reference(far.data() + at, BLOCK, 1);
        std::vector<std::int16_t> mic(BLOCK);
        for (std::size_t i = 0; i < BLOCK; ++i) {
            const std::size_t t = at + i;
            double v = t >= ECHO_DELAY_SAMPLES ? ECHO_GAIN * far[t - ECHO_DELAY_SAMPLES] : 0;
            if (near_talks)
                v += 3000 * std::sin(2 * M_PI * NEAR_FREQUENCY * double(t) / RATE);
            mic[i] = static_cast<std::int16_t>(std::clamp(v, -32000., 32000.));
        }
        run.microphone.insert(run.microphone.end(), mic.begin(), mic.end());
        const std::vector<std::int16_t> out = processor.process(mic.data(), BLOCK, 1);
        run.sent.insert(run.sent.end(), out.begin(), out.end());
    }
    return run;
}

const VoiceProcessingOptions ECHO_ONLY{true, false, false};
const VoiceProcessingOptions NONE{false, false, false};

} // namespace

TEST(VoiceProcessing, EchoIsCancelledByAtLeastTwentyDecibels) {
    const std::size_t settled = RATE * 6; // the filter has converged by then
    const RoomRun on = through_room(ECHO_ONLY, 10, false);
    const RoomRun off = through_room(NONE, 10, false);
    ASSERT_EQ(on.sent.size(), on.microphone.size());
    const double erle_on = 10 * std::log10(power(on.microphone, settled) / power(on.sent, settled));
    const double erle_off =
        10 * std::log10(power(off.microphone, settled) / power(off.sent, settled));
    std::printf("echo return loss enhancement: %.1f dB with echo cancellation, %.1f dB without\n",
                erle_on, erle_off);
    EXPECT_LT(std::abs(erle_off), 1.0);
    EXPECT_GE(erle_on - erle_off, 20.0);
}

TEST(VoiceProcessing, NearEndSpeechPassesWhileTheFarEndTalks) {
    const std::size_t settled = RATE * 6; // the filter has converged by then
    const RoomRun run = through_room(ECHO_ONLY, 10, true);
    const double loss_db = 10 * std::log10(tone_power(run.microphone, settled, NEAR_FREQUENCY) /
                                           tone_power(run.sent, settled, NEAR_FREQUENCY));
    std::printf("near-end tone during double talk: %.1f dB lost\n", loss_db);
    // Echo suppression still takes some of the near end while both talk.
    EXPECT_LT(loss_db, 12.0);
}

TEST(VoiceProcessing, OutputComesInWholeTenMillisecondFrames) {
    VoiceProcessor processor(VoiceProcessingOptions{}, std::chrono::milliseconds(30));
    const std::vector<std::int16_t> stereo(2 * 700, 100);
    EXPECT_TRUE(processor.process(stereo.data(), 300, 2).empty());
    EXPECT_EQ(processor.process(stereo.data(), 700, 2).size(), 2 * BLOCK);
}
