#pragma once
#include "bounded_queue.h"
#include "media_frames.h"
#include "voice_processing.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vesparo {

using CallbackProbe = std::function<void(const int16_t*, unsigned long, int)>;

// What one audio sink shares with PortAudio: the queue of sample blocks the
// event loop fills and the callback empties, and the output stream itself. The
// sink, the stream jobs and the callback each hold it, so it outlives a sink that
// is gone before its stream has been closed.
class AudioPlayback {
public:
    explicit AudioPlayback(std::size_t capacity) : queue_(capacity) {}
    ~AudioPlayback();
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;

    BoundedQueue<SampleBlock>& queue() { return queue_; }

    // Channel count of the buffers the callback fills; set before the stream opens.
    void set_channels(int channels) { channels_ = channels; }
    int channels() const { return channels_; }

    // Job thread: opens and starts an output-only stream; throws Error on failure,
    // with nothing left open.
    void open_stream(int rate, int channels, const std::optional<std::string>& device_name);
    // Job thread: stops and closes the stream if one is open; errors are of no use here.
    void close_stream();

    // GUI thread: from now on the callback plays silence and calls no probe; the
    // stream itself is closed by a job.
    void begin_close();
    bool closing() const { return closing_; }

    // Body of the playback callback: fills `frames` rows of the stream's channel count.
    void fill(int16_t* out, unsigned long frames);

    void set_probe(CallbackProbe probe);

    // What the callback hands the device also goes to `processor` as the far end of
    // echo cancellation. Set before the stream opens.
    void set_echo_reference(std::shared_ptr<VoiceProcessor> processor) {
        reference_ = std::move(processor);
    }

private:
    BoundedQueue<SampleBlock> queue_;
    std::atomic<int> channels_{0};
    std::atomic<bool> closing_{false};
    std::atomic<int> rate_{0};
    std::shared_ptr<VoiceProcessor> reference_;

    // job thread
    void* stream_ = nullptr; // PaStream*

    // callback thread
    bool started_ = false;
    std::optional<SampleBlock> leftover_;
    std::size_t leftover_offset_ = 0; // rows of the leftover already played

    // Taken by the callback only with try_lock, so it never waits for it.
    std::mutex probe_mutex_;
    CallbackProbe probe_;
};

} // namespace vesparo
