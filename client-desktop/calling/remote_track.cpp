/*
 * Passes decoded frames on in one of two ways: by calling a video consumer on the pushing thread,
 * or by storing them until someone takes them after frames_ready. The stored frames and the end
 * reason share mutex_, and once end() has set a reason, later pushes are ignored. Signals are
 * merged, so a receiver of audio cannot count on one frames_ready per frame.
 */
#include "remote_track.h"

namespace vesparo {

RemoteTrack::RemoteTrack(Kind kind, QObject* parent) : QObject(parent), kind_(kind) {}

std::string RemoteTrack::kind_name() const {
    return kind_ == Kind::Audio ? "audio" : "video";
}

void RemoteTrack::push_audio(AudioFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (end_reason_)
            return;
        if (audio_.size() >= AUDIO_BACKLOG)
            audio_.pop_front();
        audio_.push_back(std::move(frame));
    }
    ++pushed_;
    notify();
}

void RemoteTrack::set_video_consumer(VideoConsumer consumer) {
    std::lock_guard lock(consumer_mutex_);
    consumer_ = std::move(consumer);
}

void RemoteTrack::push_video(VideoFrame frame) {
    {
        std::lock_guard consumer_lock(consumer_mutex_);
        if (consumer_) {
            {
                // mutex_ is released again before the consumer runs, so end() and the take methods
                // do not wait for a slow conversion.
                std::lock_guard lock(mutex_);
                if (end_reason_)
                    return;
            }
            ++pushed_;
            consumer_(std::move(frame));
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (end_reason_)
            return;
        video_ = std::move(frame);
    }
    ++pushed_;
    notify();
}

void RemoteTrack::end(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (end_reason_)
            return;
        end_reason_ = reason;
    }
    notify();
}

void RemoteTrack::notify() {
    if (notify_pending_.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so that a push arriving while the receivers run queues
            // another call instead of going unannounced.
            notify_pending_ = false;
            emit frames_ready();
        },
        Qt::QueuedConnection);
}

std::optional<AudioFrame> RemoteTrack::take_audio() {
    std::lock_guard lock(mutex_);
    if (audio_.empty())
        return std::nullopt;
    AudioFrame frame = std::move(audio_.front());
    audio_.pop_front();
    return frame;
}

std::optional<VideoFrame> RemoteTrack::take_video() {
    std::lock_guard lock(mutex_);
    std::optional<VideoFrame> frame = std::move(video_);
    // Moving from an optional leaves it engaged; without the reset the emptied frame would be
    // handed out again.
    video_.reset();
    return frame;
}

std::optional<std::string> RemoteTrack::end_reason() const {
    std::lock_guard lock(mutex_);
    if (!audio_.empty() || video_)
        return std::nullopt;
    return end_reason_;
}

} // namespace vesparo
