#pragma once
#include "media_frames.h"

#include <QObject>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vesparo {

// A track received from the peer. The WebRTC layer pushes decoded frames from its
// streaming threads; consumers on the GUI thread are told through `frames_ready`
// (a queued invocation) and take the frames without waiting.
class RemoteTrack : public QObject {
    Q_OBJECT
public:
    enum class Kind { Audio, Video };

    explicit RemoteTrack(Kind kind, QObject* parent = nullptr);

    Kind kind() const { return kind_; }
    // "audio" or "video".
    std::string kind_name() const;

    // Any thread. Audio keeps a bounded backlog (oldest dropped); video only the latest frame.
    void push_audio(AudioFrame frame);
    void push_video(VideoFrame frame);
    // Video: while a consumer is set, pushed frames go to it on the pushing thread
    // (a media thread) instead of being kept, so their conversion never waits for
    // the GUI. Setting or clearing it waits for a call in progress to return; the
    // consumer must not set it itself.
    using VideoConsumer = std::function<void(VideoFrame&&)>;
    void set_video_consumer(VideoConsumer consumer);
    // Any thread: no frame follows; consumers see `ended` once they have taken the rest.
    void end(const std::string& reason);

    // GUI thread, never waits.
    std::optional<AudioFrame> take_audio();
    std::optional<VideoFrame> take_video();
    // Why the track ended, once it has ended and every frame was taken.
    std::optional<std::string> end_reason() const;

    // Frames taken so far (for diagnostics and tests).
    std::uint64_t frames_pushed() const { return pushed_; }

    static constexpr std::size_t AUDIO_BACKLOG = 64;

signals:
    void frames_ready();

private:
    void notify();

    const Kind kind_;
    mutable std::mutex mutex_;
    // Held while the consumer runs; taken before `mutex_`, never inside it.
    std::mutex consumer_mutex_;
    VideoConsumer consumer_;
    std::deque<AudioFrame> audio_;
    std::optional<VideoFrame> video_;
    std::optional<std::string> end_reason_;
    std::atomic<bool> notify_pending_{false};
    std::atomic<std::uint64_t> pushed_{0};
};

} // namespace vesparo
