#include "audio_sink.h"

#include "call_log.h"
#include "calling_constants.h"
#include "devices.h"

#include "error.h"

#include <algorithm>
#include <cstring>
#include <portaudio.h>

namespace vesparo {
namespace {

int pa_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
    static_cast<AudioSink*>(user)->_audio_callback(static_cast<int16_t*>(output), frames);
    return paContinue;
}

// Cuts values into rows of `channels` values each; a trailing partial row is dropped.
SampleBlock rows_of(const std::vector<int16_t>& values, int channels) {
    SampleBlock block;
    block.channels = channels;
    const std::size_t whole = values.size() / static_cast<std::size_t>(channels);
    block.data.assign(values.begin(),
                      values.begin() + static_cast<std::ptrdiff_t>(whole * channels));
    return block;
}

} // namespace

AudioSink::AudioSink(std::shared_ptr<RemoteTrack> track,
                     std::optional<std::string> output_device_name, QObject* parent)
    : QObject(parent), track_(std::move(track)),
      output_device_name_(std::move(output_device_name)) {}

AudioSink::~AudioSink() {
    stop();
}

std::pair<SampleBlock, int> AudioSink::_frame_to_array(const AudioFrame& frame) {
    const SampleArray& a = frame.samples;
    int channels = 0;
    if (frame.layout_channels && *frame.layout_channels > 0)
        channels = *frame.layout_channels;
    else
        channels = a.dims == 2 && a.rows > 0 ? a.rows : 1;

    if (a.dims == 1)
        return {rows_of(a.values, channels), channels};
    if (a.rows == channels && a.cols != channels) {
        // planar: one row per channel; transpose into one row per instant
        SampleBlock block;
        block.channels = channels;
        block.data.resize(static_cast<std::size_t>(a.rows) * a.cols);
        for (int c = 0; c < a.rows; ++c)
            for (int i = 0; i < a.cols; ++i)
                block.data[static_cast<std::size_t>(i) * channels + c] =
                    a.values[static_cast<std::size_t>(c) * a.cols + i];
        return {block, channels};
    }
    if (a.cols != channels)
        return {rows_of(a.values, channels), channels}; // packed
    SampleBlock block;
    block.channels = channels;
    block.data = a.values;
    return {block, channels};
}

void AudioSink::start() {
    if (!HAVE_PORTAUDIO()) {
        call_log_line(std::string("[calling] WARNING: ") + AUDIO_LIBRARY_NAME +
                      " not available -- cannot play received audio");
        return;
    }
    queue_ = std::make_unique<BoundedQueue<SampleBlock>>(AUDIO_QUEUE_CAPACITY);
    priming_.clear();
    received_ = 0;
    last_diag_ = std::chrono::steady_clock::now();
    running_ = true;
    connection_ = connect(track_.get(), &RemoteTrack::frames_ready, this, &AudioSink::on_frames);
    // Frames may already be waiting.
    QMetaObject::invokeMethod(this, &AudioSink::on_frames, Qt::QueuedConnection);
}

void AudioSink::on_frames() {
    while (running_) {
        std::optional<AudioFrame> frame = track_->take_audio();
        if (!frame) {
            if (auto reason = track_->end_reason())
                fail(*reason);
            return;
        }
        try {
            handle_frame(*frame);
        } catch (const std::exception& e) {
            fail(e.what());
            return;
        }
    }
}

void AudioSink::handle_frame(const AudioFrame& frame) {
    ++received_;
    if (frame_observer_)
        frame_observer_(frame);
    auto [block, channels] = _frame_to_array(frame);

    const auto now = std::chrono::steady_clock::now();
    if (now - last_diag_ > DIAG_INTERVAL) {
        call_log_line("[calling] diag: recv'd " + std::to_string(received_) +
                      " frames, queue depth " + std::to_string(queue_->size()) + "/" +
                      std::to_string(queue_->capacity()));
        last_diag_ = now;
    }

    if (!stream_) {
        priming_.push_back(std::move(block));
        if (static_cast<int>(priming_.size()) < PRIME_COUNT)
            return;
        open_stream(frame.sample_rate, channels);
        for (SampleBlock& b : priming_)
            queue_->try_put(std::move(b));
        priming_.clear();
        const PaError err = Pa_StartStream(static_cast<PaStream*>(stream_));
        if (err != paNoError)
            throw Error(std::string("cannot start the output stream: ") + Pa_GetErrorText(err));
        const std::string device = output_device_name_ && !output_device_name_->empty()
                                       ? *output_device_name_
                                       : std::string("default");
        call_log_line("[calling] audio playback started (" + std::to_string(stream_rate_) + "Hz, " +
                      std::to_string(stream_channels_) + "ch, device=" + device + ")");
        return;
    }
    // The stream keeps the format of the frame that opened it; a block of another
    // layout or rate cannot be played on it and is left out.
    if (channels != stream_channels_ || frame.sample_rate != stream_rate_)
        return;
    _enqueue(std::move(block));
}

void AudioSink::_enqueue(SampleBlock block) {
    if (queue_->try_put(std::move(block)))
        return;
    queue_->try_get(); // drop the oldest; the queue may have emptied meanwhile
    queue_->try_put(std::move(block));
}

void AudioSink::open_stream(int rate, int channels) {
    if (rate <= 0 || channels <= 0)
        throw Error("audio frame without a sample rate or channels");
    const std::optional<int> resolved = _resolve_device_index(output_device_name_);
    const PaDeviceIndex device = resolved ? *resolved : Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device >= 0 ? Pa_GetDeviceInfo(device) : nullptr;
    if (!info)
        throw Error("no audio output device");
    PaStreamParameters params{};
    params.device = device;
    params.channelCount = channels;
    params.sampleFormat = paInt16;
    params.suggestedLatency = info->defaultLowOutputLatency;
    stream_channels_ = channels;
    stream_rate_ = rate;
    PaStream* stream = nullptr;
    const PaError err = Pa_OpenStream(&stream, nullptr, &params, rate, paFramesPerBufferUnspecified,
                                      paNoFlag, pa_callback, this);
    if (err != paNoError)
        throw Error(std::string("cannot open the output stream: ") + Pa_GetErrorText(err));
    stream_ = stream;
}

void AudioSink::_audio_callback(int16_t* out, unsigned long frames) {
    const int ch = std::max(stream_channels_, 1);
    const std::size_t wanted = frames;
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
        std::optional<SampleBlock> block = queue_ ? queue_->try_get() : std::nullopt;
        if (!block) {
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
            leftover_ = std::move(block);
            leftover_offset_ = need;
        }
    }
    if (probe_)
        probe_(out, frames, ch);
}

void AudioSink::fail(const std::string& message) {
    call_log_line("[calling] audio playback error (call continues, but you won't hear the other "
                  "side): " +
                  message);
    finish();
}

void AudioSink::finish() {
    running_ = false;
    QObject::disconnect(connection_);
    _close_stream();
}

void AudioSink::stop() {
    if (running_) {
        running_ = false;
        QObject::disconnect(connection_);
    }
    _close_stream();
}

void AudioSink::_close_stream() {
    if (!stream_)
        return;
    auto* stream = static_cast<PaStream*>(stream_);
    stream_ = nullptr;
    Pa_StopStream(stream); // errors of either call are of no use here
    Pa_CloseStream(stream);
}

} // namespace vesparo
