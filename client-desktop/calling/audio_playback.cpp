/*
 * Plays queued sample blocks through a PortAudio output stream. open_stream starts the stream,
 * after which PortAudio calls fill on its own thread for each buffer; fill takes blocks from the
 * queue, cuts them to the buffer's size and pads with silence. Closing has two steps: begin_close
 * silences the callback at once, and close_stream later takes the stream down.
 */
#include "audio_playback.h"

#include "calling_constants.h"
#include "devices.h"

#include "error.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <portaudio.h>

namespace vesparo {
namespace {

int pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
    // The user pointer is the AudioPlayback given to Pa_OpenStream, so the object must outlive the
    // stream; its destructor closes the stream for that reason.
    static_cast<AudioPlayback*>(user)->fill(static_cast<int16_t*>(output), frames);
    return paContinue;
}

} // namespace

AudioPlayback::~AudioPlayback() {
    close_stream(); // normally done by a job already
}

void AudioPlayback::open_stream(int rate, int channels,
                                const std::optional<std::string>& device_name) {
    if (rate <= 0 || channels <= 0)
        throw Error("audio frame without a sample rate or channels");
    const std::optional<int> resolved = _resolve_device_index(device_name);
    const PaDeviceIndex device = resolved ? *resolved : Pa_GetDefaultOutputDevice();
    // Without a default device PortAudio returns a negative index, which must not be looked up.
    const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
    if (!info)
        throw Error("no audio output device");
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = channels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = std::chrono::duration<double>(OUTPUT_LATENCY).count();
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, nullptr, &params, rate, paFramesPerBufferUnspecified,
                                paNoFlag, pa_callback, this);
    if (err != paNoError)
        throw Error(std::string("cannot open the output stream: ") + Pa_GetErrorText(err));
    // Stored before the start, so that close_stream can release the stream if starting fails. The
    // rate is also set first, because the callback may run before Pa_StartStream returns.
    stream_ = stream;
    rate_ = rate;
    err = Pa_StartStream(stream);
    if (err != paNoError) {
        close_stream();
        throw Error(std::string("cannot start the output stream: ") + Pa_GetErrorText(err));
    }
}

void AudioPlayback::close_stream() {
    if (!stream_)
        return;
    auto* stream = static_cast<PaStream*>(stream_);
    // Cleared first, so a second call, such as the destructor's after the close job, does nothing.
    stream_ = nullptr;
    Pa_StopStream(stream); // errors of either call are of no use here
    Pa_CloseStream(stream);
}

void AudioPlayback::begin_close() {
    // Set before the lock is taken: later callbacks return early, and one already past that check
    // finds no probe once the lock is released.
    closing_ = true;
    std::lock_guard lock(probe_mutex_); // a probe running now finishes first
    probe_ = nullptr;
}

void AudioPlayback::set_probe(CallbackProbe probe) {
    std::lock_guard lock(probe_mutex_);
    probe_ = std::move(probe);
}

// Example with 256 frames wanted and blocks of 960 rows: the first call plays rows 0 to 255 and
// keeps the block with offset 256. The fourth call starts at offset 768, plays the last 192 rows
// and takes 64 from the next block.
void AudioPlayback::fill(int16_t* out, unsigned long frames) {
    const int ch = std::max(channels_.load(), 1);
    const std::size_t wanted = frames;
    if (closing_) {
        std::memset(out, 0, wanted * ch * sizeof(int16_t));
        return;
    }
    if (!started_) {
        // Playback starts now: what queued up while the stream was being opened
        // would only delay the whole call, so the oldest of it goes.
        started_ = true;
        const std::size_t depth = queue_.size();
        if (depth > static_cast<std::size_t>(PLAYBACK_TARGET_BLOCKS))
            queue_.drop_oldest(depth - PLAYBACK_TARGET_BLOCKS);
    }
    std::size_t filled = 0;
    auto copy_rows = [&](const SampleBlock& b, std::size_t from, std::size_t n) {
        if (n == 0)
            return; // an empty block has no storage to copy from
        std::memcpy(out + filled * ch, b.data.data() + from * ch, n * ch * sizeof(int16_t));
        filled += n;
    };
    if (leftover_) {
        const std::size_t left = static_cast<std::size_t>(leftover_->rows()) - leftover_offset_;
        const std::size_t n = std::min(left, wanted);
        copy_rows(*leftover_, leftover_offset_, n);
        if (n < left) {
            leftover_offset_ += n;
        } else {
            leftover_.reset();
            leftover_offset_ = 0;
        }
    }
    while (filled < wanted) {
        std::optional<SampleBlock> block = queue_.try_get();
        if (!block) {
            // The queue ran dry: the rest of the buffer is silence, since the device would
            // otherwise play whatever the memory held.
            std::memset(out + filled * ch, 0, (wanted - filled) * ch * sizeof(int16_t));
            filled = wanted;
            break;
        }
        if (block->channels != ch)
            continue; // never mix another channel count into the buffer
        const std::size_t rows = static_cast<std::size_t>(block->rows());
        const std::size_t need = wanted - filled;
        if (rows <= need) {
            copy_rows(*block, 0, rows);
        } else {
            copy_rows(*block, 0, need);
            // Only reached when the block has more rows than needed, so a kept leftover has at
            // least one row to play.
            leftover_ = std::move(block);
            leftover_offset_ = need;
        }
    }
    // Runs after the padding, so the reference includes the silence the device really plays. At
    // another rate than the processor's it gets nothing.
    if (reference_ && rate_ == VoiceProcessor::RATE)
        reference_->add_reference(out, frames, ch);
    // If set_probe or begin_close holds the lock, the probe just misses this buffer; waiting here
    // could make the sound stutter.
    std::unique_lock lock(probe_mutex_, std::try_to_lock);
    if (lock && probe_)
        probe_(out, frames, ch);
}

} // namespace vesparo
