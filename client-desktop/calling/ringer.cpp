/*
 * Generates the ring and feeds it to the queue of an AudioPlayback. A timer keeps that queue
 * topped up while audio jobs open and close the stream; the jobs share ownership of the playback,
 * so it outlives stop(). next_sample_ carries the position in the pattern from one block to the
 * next, and a non-null playback_ is what counts as ringing.
 */
#include "ringer.h"

#include "audio_jobs.h"
#include "call_log.h"
#include "devices.h"

#include <cmath>
#include <numbers>

namespace vesparo {
namespace {

constexpr int BLOCK_SAMPLES = RING_RATE / 50; // 20 ms
// Blocks kept queued ahead of the speaker: enough to ride out a late timer.
constexpr std::size_t AHEAD_BLOCKS = 6;
constexpr std::size_t QUEUE_BLOCKS = 12;
constexpr std::chrono::milliseconds FEED_INTERVAL{40};
// About a quarter of full scale: audible, never harsh.
constexpr double RING_AMPLITUDE = 8000.0;

constexpr std::uint64_t samples_of(std::chrono::milliseconds span) {
    return std::uint64_t(span.count()) * RING_RATE / 1000;
}

} // namespace

Ringer::Ringer(QObject* parent) : QObject(parent) {
    feed_.setInterval(FEED_INTERVAL);
    connect(&feed_, &QTimer::timeout, this, &Ringer::top_up);
}

Ringer::~Ringer() {
    stop();
}

SampleBlock Ringer::ring_block(std::uint64_t at) {
    constexpr std::uint64_t on = samples_of(RING_ON);
    constexpr std::uint64_t period = on + samples_of(RING_OFF);
    SampleBlock block;
    block.channels = 1;
    block.data.resize(BLOCK_SAMPLES);
    for (int i = 0; i < BLOCK_SAMPLES; ++i) {
        const std::uint64_t n = at + std::uint64_t(i);
        // RING_ON is 400 * 48000 / 1000 = 19200 samples and the period 72000, so n = 19199 still
        // sounds, while 19200 to 71999 keep the zeros from resize().
        if (n % period >= on)
            continue; // the pause between rings
        // Time runs on across blocks, so the sine joins up between them. A ring lasts 352 whole
        // cycles and a period 1320, so each tone starts and ends at a zero crossing, without a
        // click.
        const double t = double(n) / RING_RATE;
        block.data[std::size_t(i)] = int16_t(
            std::lround(RING_AMPLITUDE * std::sin(2 * std::numbers::pi * RING_TONE_HZ * t)));
    }
    return block;
}

void Ringer::start(const std::optional<std::string>& speaker) {
    if (playback_)
        return;
    playback_ = std::make_shared<AudioPlayback>(QUEUE_BLOCKS);
    playback_->set_channels(1);
    next_sample_ = 0;
    top_up();
    feed_.start();
    post_audio_job([playback = playback_, speaker] {
        if (playback->closing())
            return; // stopped before its turn came
        if (!HAVE_PORTAUDIO()) {
            call_log_error("[calling] cannot ring: no audio library");
            return;
        }
        try {
            playback->open_stream(RING_RATE, 1, speaker);
        } catch (const std::exception& e) {
            call_log_error(std::string("[calling] cannot ring: ") + e.what());
        }
    });
}

void Ringer::top_up() {
    if (!playback_)
        return;
    BoundedQueue<SampleBlock>& queue = playback_->queue();
    while (queue.size() < AHEAD_BLOCKS) {
        // A refused block leaves next_sample_ where it was, so the same block is generated again
        // on a later tick and the pattern has no gap.
        if (!queue.try_put(ring_block(next_sample_)))
            break;
        next_sample_ += BLOCK_SAMPLES;
    }
}

void Ringer::stop() {
    feed_.stop();
    if (!playback_)
        return;
    // Marked before the closing job is posted, so that an opening job still waiting can see it and
    // leave the device alone.
    playback_->begin_close();
    post_audio_job([playback = std::move(playback_)] { playback->close_stream(); });
    playback_.reset();
}

} // namespace vesparo
