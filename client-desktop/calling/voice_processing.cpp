/*
 * Mixes interleaved 16-bit audio down to mono and passes it through the WebRTC module in frames of
 * 480 samples. Playback writes its mix into a ring; the capture side gathers microphone samples
 * and, before each full frame, drains the ring into the module. The two threads share only the
 * ring and its two counters. The module and its frame buffer belong to the capture side once the
 * constructor is done.
 */
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "voice_processing.h"

#include "error.h"

#include <algorithm>

namespace vesparo {
namespace {

// One second of reference: far more than the capture side ever lags behind.
constexpr std::size_t RING_SAMPLES = VoiceProcessor::RATE;

void configure(webrtc::AudioProcessing& apm, const VoiceProcessingOptions& options) {
    webrtc::EchoCancellation* aec = apm.echo_cancellation();
    aec->enable_drift_compensation(false);
    aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
    aec->Enable(options.echo_cancellation);
    apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm.noise_suppression()->Enable(options.noise_suppression);
    apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm.gain_control()->Enable(options.gain_control);
    // Runs when at least one of the three options is on; with all of them off, no stage is enabled
    // here.
    apm.high_pass_filter()->Enable(options.any());
}

// Reads exactly FRAME samples, so the caller must have that many ready. Sample rate and length are
// set each time because the same frame object serves both streams.
void mono_frame(webrtc::AudioFrame& frame, const std::int16_t* samples) {
    frame.sample_rate_hz_ = VoiceProcessor::RATE;
    frame.num_channels_ = 1;
    frame.samples_per_channel_ = VoiceProcessor::FRAME;
    std::copy(samples, samples + VoiceProcessor::FRAME, frame.data_);
}

} // namespace

// One frame buffer is reused for reference and capture, so the result of one call must be copied
// out before the next fill.
struct VoiceProcessor::Module {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::AudioFrame frame;
};

VoiceProcessor::VoiceProcessor(VoiceProcessingOptions options, std::chrono::milliseconds echo_delay)
    : options_(options), echo_delay_(echo_delay), module_(std::make_unique<Module>()),
      ring_(RING_SAMPLES) {
    // Config takes ownership of the option objects handed to Set.
    webrtc::Config config;
    // The delay the device stack adds is only known roughly: let the module find it.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    module_->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!module_->apm)
        throw Error("cannot make the audio processing module");
    configure(*module_->apm, options_);
}

// Defaulted here, where Module is complete: the header's unique_ptr could not destroy an
// incomplete type.
VoiceProcessor::~VoiceProcessor() = default;

void VoiceProcessor::add_reference(const std::int16_t* samples, std::size_t frames, int channels) {
    if (channels <= 0)
        return;
    // Pairs with the release store in feed_reference: slots below this count have been copied out
    // and may be overwritten.
    const std::size_t read = read_.load(std::memory_order_acquire);
    std::size_t written = written_.load(std::memory_order_relaxed);
    // Both counters only grow and are reduced modulo the ring size on access, so their difference
    // is the number of waiting samples. With written 48000 and read 480, 480 slots are free and
    // the next sample goes to slot 0.
    for (std::size_t i = 0; i < frames && written - read < ring_.size(); ++i, ++written) {
        int sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += samples[i * channels + c];
        // The sum is kept in int because it can exceed 16 bits: two channels at 30000 add up to
        // 60000, while their average fits again.
        ring_[written % ring_.size()] = static_cast<std::int16_t>(sum / channels);
    }
    // Published after the samples are in place, so the reader never sees a count that covers
    // unwritten slots.
    written_.store(written, std::memory_order_release);
}

void VoiceProcessor::feed_reference() {
    const std::size_t written = written_.load(std::memory_order_acquire);
    std::size_t read = read_.load(std::memory_order_relaxed);
    std::int16_t chunk[FRAME];
    // Only whole frames leave the ring: of 1000 waiting samples 960 are fed and 40 stay for a
    // later call.
    while (written - read >= FRAME) {
        for (std::size_t i = 0; i < FRAME; ++i)
            chunk[i] = ring_[(read + i) % ring_.size()];
        read += FRAME;
        mono_frame(module_->frame, chunk);
        module_->apm->ProcessReverseStream(&module_->frame);
    }
    read_.store(read, std::memory_order_release);
}

std::vector<std::int16_t> VoiceProcessor::process(const std::int16_t* samples, std::size_t frames,
                                                  int channels) {
    for (std::size_t i = 0; i < frames && channels > 0; ++i) {
        int sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += samples[i * channels + c];
        pending_capture_.push_back(static_cast<std::int16_t>(sum / channels));
    }
    std::vector<std::int16_t> out;
    std::size_t at = 0;
    for (; at + FRAME <= pending_capture_.size(); at += FRAME) {
        // Must come before the capture samples are loaded, since it overwrites the shared frame.
        feed_reference();
        webrtc::AudioFrame& frame = module_->frame;
        mono_frame(frame, pending_capture_.data() + at);
        // The module expects the delay anew before each ProcessStream call while echo cancellation
        // is on.
        module_->apm->set_stream_delay_ms(static_cast<int>(echo_delay_.count()));
        module_->apm->ProcessStream(&frame);
        out.insert(out.end(), frame.data_, frame.data_ + FRAME);
    }
    // Drops what was processed; fewer than FRAME samples remain.
    pending_capture_.erase(pending_capture_.begin(),
                           pending_capture_.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

} // namespace vesparo
