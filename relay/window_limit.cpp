#include "window_limit.h"

#include <algorithm>

namespace vesparo {

bool WindowLimit::take(const Key& key, Clock::time_point now) {
    auto it = events_.find(key);
    if (it == events_.end()) {
        make_room(now);
        it = events_.try_emplace(key).first;
    }
    auto& times = it->second;
    std::erase_if(times, [&](Clock::time_point t) { return now - t >= window_; });
    if (times.size() >= max_events_)
        return false;
    times.push_back(now);
    return true;
}

void WindowLimit::forget_expired(Clock::time_point now) {
    std::erase_if(events_, [&](const auto& kv) {
        return kv.second.empty() || now - kv.second.back() >= window_;
    });
}

// A new key needs a slot: keys with nothing in the window go first; when every key
// is still active, the one whose newest event is oldest goes (it is the closest to
// expiring, so forgetting it gives the least away).
void WindowLimit::make_room(Clock::time_point now) {
    if (events_.size() < max_keys_)
        return;
    forget_expired(now);
    if (events_.size() < max_keys_ || events_.empty())
        return;
    const auto oldest = std::min_element(events_.begin(), events_.end(), [](auto& a, auto& b) {
        return a.second.back() < b.second.back();
    });
    events_.erase(oldest);
}

} // namespace vesparo
