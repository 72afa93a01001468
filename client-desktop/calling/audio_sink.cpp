/*
 * Takes a remote track's decoded audio frames on the GUI thread, reshapes them into interleaved
 * blocks and feeds them to a shared AudioPlayback. The first blocks are held back (Priming); then
 * a job opens the stream while blocks go on queueing (Opening), and its result, posted back to the
 * GUI thread, leads to Playing or to the end. Stopping, a failure and the end of the track all
 * lead to _close_stream, which silences the callback and posts the close job. Jobs run in the
 * order posted, so a close always follows the open it belongs to.
 */
#include "audio_sink.h"

#include "audio_jobs.h"
#include "call_log.h"
#include "calling_constants.h"
#include "devices.h"

#include "error.h"

#include <QCoreApplication>
#include <QPointer>

namespace vesparo {
namespace {

// Cuts values into rows of `channels` values each; a trailing partial row is dropped.
SampleBlock rows_of(const std::vector<int16_t>& values, int channels) {
    // The channel count must be above zero, as it divides. Seven values in 2 channels give 3 rows,
    // and the seventh value is dropped.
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
    // Jobs still waiting hold the playback themselves and see the sink only through a QPointer, so
    // the sink may go before its stream is closed.
    stop();
}

// Returns one row per instant, with the channels side by side. The layout's channel count is used
// if positive; otherwise the shape decides, and a one-dimensional array counts as mono. For 2
// channels, a 2 x 960 array is planar and is transposed, 1 x 1920 is packed and is cut into 960
// rows, and 960 x 2 already has the right shape.
std::pair<SampleBlock, int> AudioSink::_frame_to_array(const AudioFrame& frame) {
    const SampleArray& a = frame.samples;
    int channels = 0;
    if (frame.layout_channels && *frame.layout_channels > 0)
        channels = *frame.layout_channels;
    else
        channels = a.dims == 2 && a.rows > 0 ? a.rows : 1;

    if (a.dims == 1)
        return {rows_of(a.values, channels), channels};
    // The second test keeps a square array, such as 2 x 2 with 2 channels, out of this branch; it
    // is taken as interleaved and copied as it is.
    if (a.rows == channels && a.cols != channels) {
        // planar: one row per channel; transpose into one row per instant
        SampleBlock block;
        block.channels = channels;
        block.data.resize(static_cast<std::size_t>(a.rows) * a.cols);
        // With 2 x 960 values, channel 1 at instant 3 moves from index 1 * 960 + 3 = 963 to 3 * 2
        // + 1 = 7.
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
    // Made before the signal is connected, because handle_frame uses the playback without checking
    // it.
    playback_ = std::make_shared<AudioPlayback>(AUDIO_QUEUE_CAPACITY);
    playback_->set_echo_reference(echo_reference_);
    if (probe_)
        playback_->set_probe(probe_);
    priming_.clear();
    received_ = 0;
    last_diag_ = std::chrono::steady_clock::now();
    running_ = true;
    connection_ = connect(track_.get(), &RemoteTrack::frames_ready, this, &AudioSink::on_frames);
    // Frames may already be waiting.
    QMetaObject::invokeMethod(this, &AudioSink::on_frames, Qt::QueuedConnection);
}

void AudioSink::set_callback_probe(CallbackProbe probe) {
    probe_ = std::move(probe);
    // Once closing has begun no probe may be installed again, since begin_close has just removed
    // it. A probe given before start is kept and handed over there.
    if (playback_ && !close_posted_)
        playback_->set_probe(probe_);
}

void AudioSink::on_frames() {
    bool took = false;
    // Tested before each frame, because handling one can stop the sink, and a queued call may
    // still arrive after the stop.
    while (running_) {
        std::optional<AudioFrame> frame = track_->take_audio();
        if (!frame) {
            // The end is looked at only when no frame is left, so frames that came before it are
            // still handled.
            if (auto reason = track_->end_reason())
                fail(*reason);
            else if (took)
                check_backlog();
            return;
        }
        took = true;
        try {
            handle_frame(*frame);
        } catch (const std::exception& e) {
            // An exception must not leave this slot and enter Qt's event loop. It ends the
            // playback, not the call.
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
    BoundedQueue<SampleBlock>& queue = playback_->queue();

    const auto now = std::chrono::steady_clock::now();
    if (now - last_diag_ > DIAG_INTERVAL) {
        call_log_line("[calling] diag: recv'd " + std::to_string(received_) +
                      " frames, queue depth " + std::to_string(queue.size()) + "/" +
                      std::to_string(queue.capacity()));
        last_diag_ = now;
    }

    if (phase_ == Phase::Priming) {
        priming_.push_back(std::move(block));
        if (static_cast<int>(priming_.size()) < PRIME_COUNT)
            return;
        // Comes before the blocks are queued: if the format is invalid it throws, and the sink
        // ends with nothing queued. The format is that of the last primed frame; blocks with
        // another channel count are skipped by the callback.
        request_stream(frame.sample_rate, channels);
        for (SampleBlock& b : priming_)
            queue.try_put(std::move(b));
        priming_.clear();
        return;
    }
    // The stream keeps the format of the frame that opened it; a block of another
    // layout or rate cannot be played on it and is left out.
    if (channels != stream_channels_ || frame.sample_rate != stream_rate_)
        return;
    _enqueue(std::move(block));
}

// Once per delivery of frames, not per frame: the depths a burst passes through
// on its way in are not dips of the queue.
void AudioSink::check_backlog() {
    if (phase_ != Phase::Playing)
        return; // the first callback drops what piles up until the stream plays
    BoundedQueue<SampleBlock>& queue = playback_->queue();
    if (const std::size_t excess =
            backlog_.observe(queue.size(), std::chrono::steady_clock::now())) {
        const std::size_t dropped = queue.drop_oldest(excess);
        call_log_line("[calling] audio playback fell behind: dropped " + std::to_string(dropped) +
                      " queued blocks to catch up");
    }
}

// On a full queue the newest block wins over the oldest, so the delay stays bounded by the
// capacity while the stream is still opening or has stalled.
void AudioSink::_enqueue(SampleBlock block) {
    BoundedQueue<SampleBlock>& queue = playback_->queue();
    if (queue.try_put(std::move(block)))
        return;
    queue.try_get(); // drop the oldest; the queue may have emptied meanwhile
    queue.try_put(std::move(block));
}

// The stream is opened and started by a job; frames keep going into the queue
// meanwhile, and the outcome comes back to the GUI thread in on_stream_ready.
void AudioSink::request_stream(int rate, int channels) {
    if (rate <= 0 || channels <= 0)
        throw Error("audio frame without a sample rate or channels");
    stream_rate_ = rate;
    stream_channels_ = channels;
    // Must precede the job, as the callback sizes its writes by this count and may run as soon as
    // the stream starts.
    playback_->set_channels(channels);
    phase_ = Phase::Opening;
    // The job runs on another thread, so it works on its own copies and the shared playback. The
    // sink pointer is only looked at in the call queued to the GUI thread, where the sink lives.
    post_audio_job([playback = playback_, rate, channels, device = output_device_name_,
                    sink = QPointer<AudioSink>(this)] {
        // No outcome is reported here, as the sink has already ended. If closing begins after this
        // test, the stream opens, plays silence and is taken down by the close job.
        if (playback->closing())
            return; // stopped before its turn came
        std::string error;
        try {
            playback->open_stream(rate, channels, device);
        } catch (const std::exception& e) {
            error = e.what();
            // An empty string means success to on_stream_ready, so a failure needs some text.
            if (error.empty())
                error = "cannot open the output stream";
        }
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [sink, error] {
                    if (sink)
                        sink->on_stream_ready(error);
                },
                Qt::QueuedConnection);
    });
}

void AudioSink::on_stream_ready(const std::string& error) {
    if (!running_ || phase_ != Phase::Opening)
        return; // stopped meanwhile; the close job that followed takes the stream down
    if (!error.empty()) {
        fail(error);
        return;
    }
    phase_ = Phase::Playing;
    // Depths seen before playback say nothing about falling behind, so the watch starts anew.
    backlog_.reset();
    const std::string device = output_device_name_ && !output_device_name_->empty()
                                   ? *output_device_name_
                                   : std::string("default");
    call_log_line("[calling] audio playback started (" + std::to_string(stream_rate_) + "Hz, " +
                  std::to_string(stream_channels_) + "ch, device=" + device + ")");
}

// Fills a buffer just as PortAudio's callback would, but without a stream.
void AudioSink::_audio_callback(int16_t* out, unsigned long frames) {
    if (playback_)
        playback_->fill(out, frames);
}

void AudioSink::_set_stream_channels_for_testing(int channels) {
    stream_channels_ = channels;
    if (playback_)
        playback_->set_channels(channels);
}

// Skips priming and the open job, so frames of this format go straight to the queue.
void AudioSink::_set_playing_for_testing(int rate, int channels) {
    _set_stream_channels_for_testing(channels);
    stream_rate_ = rate;
    phase_ = Phase::Playing;
    backlog_.reset();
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
    // Set even when there is no playback yet. An open result that arrives later finds the phase
    // changed and is ignored.
    phase_ = Phase::Ended;
    if (!playback_ || close_posted_)
        return;
    close_posted_ = true;
    // Silences the callback now, because the job may have to wait behind a slow open. If no stream
    // was ever opened, the job finds nothing to close.
    playback_->begin_close();
    post_audio_job([playback = playback_] { playback->close_stream(); });
}

} // namespace vesparo
