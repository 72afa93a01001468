#pragma once
#include "media_frames.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vesparo {

// A track of local media: the capture source delivers raw frames on its reader
// thread and every consumer gets them on that thread.
class LocalTrack {
public:
    enum class Kind { Audio, Video };
    struct Consumer {
        std::function<void(const RawAudio&)> audio;
        std::function<void(const RawVideo&)> video;
    };

    explicit LocalTrack(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }

    // Returns an id for remove_consumer. After remove_consumer returns, the consumer
    // is not running and is never called again.
    int add_consumer(Consumer consumer);
    void remove_consumer(int id);

    void deliver(const RawAudio& frame);
    void deliver(const RawVideo& frame);

    // Muted, the track goes on with silence or black frames of the same format,
    // so the peer's decoder and the connection carry on as before.
    void set_muted(bool muted) { muted_ = muted; }
    bool muted() const { return muted_; }

private:
    const Kind kind_;
    std::atomic<bool> muted_{false};
    std::mutex mutex_;
    int next_id_ = 1;
    std::vector<std::pair<int, Consumer>> consumers_;
};

// The track fan-out: made once per call manager; each subscription is a new track
// carrying the frames of a source track while the subscription lives.
class TrackFanOut {
public:
    std::shared_ptr<LocalTrack> subscribe(const std::shared_ptr<LocalTrack>& source);
};

} // namespace vesparo
