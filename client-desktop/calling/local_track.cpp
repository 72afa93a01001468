#include "local_track.h"

#include <algorithm>

namespace vesparo {

int LocalTrack::add_consumer(Consumer consumer) {
    std::lock_guard lock(mutex_);
    consumers_.emplace_back(next_id_, std::move(consumer));
    return next_id_++;
}

void LocalTrack::remove_consumer(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(consumers_, [id](const auto& c) { return c.first == id; });
}

void LocalTrack::deliver(const RawAudio& frame) {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : consumers_)
        if (c.audio)
            c.audio(frame);
}

void LocalTrack::deliver(const RawVideo& frame) {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : consumers_)
        if (c.video)
            c.video(frame);
}

std::shared_ptr<LocalTrack> TrackFanOut::subscribe(const std::shared_ptr<LocalTrack>& source) {
    auto sub = std::make_shared<LocalTrack>(source->kind());
    std::weak_ptr<LocalTrack> weak = sub;
    LocalTrack::Consumer forward;
    forward.audio = [weak](const RawAudio& f) {
        if (auto s = weak.lock())
            s->deliver(f);
    };
    forward.video = [weak](const RawVideo& f) {
        if (auto s = weak.lock())
            s->deliver(f);
    };
    source->add_consumer(std::move(forward));
    return sub;
}

} // namespace vesparo
