#pragma once
#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace vesparo {

// Thread-safe FIFO with a fixed capacity. Every operation returns at once: the
// lock is held only to move one element, never while waiting for space or data.
template <typename T> class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    bool try_put(T value) {
        std::lock_guard lock(mutex_);
        if (items_.size() >= capacity_)
            return false;
        items_.push_back(std::move(value));
        return true;
    }

    std::optional<T> try_get() {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // Takes out up to `count` of the oldest elements; returns how many went.
    std::size_t drop_oldest(std::size_t count) {
        std::lock_guard lock(mutex_);
        const std::size_t n = std::min(count, items_.size());
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

} // namespace vesparo
