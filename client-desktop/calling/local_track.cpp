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

namespace {

RawAudio silent(const RawAudio& frame) {
    RawAudio out{frame.sample_rate, frame.channels, {}};
    out.samples.assign(frame.samples.size(), 0);
    return out;
}

// I420 black: Y at 16, chroma at the midpoint.
RawVideo black(const RawVideo& frame) {
    RawVideo out{frame.width, frame.height, {}};
    const std::size_t luma = std::size_t(std::max(frame.width, 0)) * std::max(frame.height, 0);
    out.i420.assign(frame.i420.size(), 128);
    std::fill_n(out.i420.begin(), std::min(luma, out.i420.size()), uint8_t(16));
    return out;
}

} // namespace

void LocalTrack::deliver(const RawAudio& frame) {
    const RawAudio* sent = &frame;
    RawAudio quiet;
    if (muted_) {
        quiet = silent(frame);
        sent = &quiet;
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : consumers_)
        if (c.audio)
            c.audio(*sent);
}

void LocalTrack::deliver(const RawVideo& frame) {
    const RawVideo* sent = &frame;
    RawVideo dark;
    if (muted_) {
        dark = black(frame);
        sent = &dark;
    }
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : consumers_)
        if (c.video)
            c.video(*sent);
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
