#pragma once
// At most `max_events` events per key within any `window`, on the monotonic clock.
// Unlike a token bucket it counts exactly, so "N in the window" means N. Memory is
// bounded: at most `max_keys` keys, each holding at most `max_events` times.
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesparo {

class WindowLimit {
public:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<std::string, std::string>;

    WindowLimit(size_t max_events, Clock::duration window, size_t max_keys)
        : max_events_(max_events), window_(window), max_keys_(max_keys) {}

    // Records one event for `key` and returns true, or returns false (recording
    // nothing) when the key already had max_events within the window.
    bool take(const Key& key, Clock::time_point now = Clock::now());
    size_t tracked_keys() const { return events_.size(); }

private:
    void forget_expired(Clock::time_point now);
    void make_room(Clock::time_point now);

    size_t max_events_;
    Clock::duration window_;
    size_t max_keys_;
    // Oldest first; a vector, as a deque's first block would cost far more than ten times.
    std::map<Key, std::vector<Clock::time_point>> events_;
};

} // namespace vesparo
