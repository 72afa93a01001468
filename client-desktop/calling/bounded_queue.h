#pragma once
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
