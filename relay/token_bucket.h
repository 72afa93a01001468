#pragma once
// A token bucket on the monotonic clock: `rate` tokens a second up to `burst`.
// Needs no event loop, so the relay core can be driven without one.
#include <algorithm>
#include <chrono>

namespace vesparo {

class TokenBucket {
public:
    TokenBucket() = default;
    TokenBucket(double rate, double burst)
        : rate_(rate), burst_(burst), tokens_(burst), last_(Clock::now()) {}

    // Takes one token; false (and nothing taken) when the bucket is empty.
    bool take() {
        refill();
        if (tokens_ < 1)
            return false;
        tokens_ -= 1;
        return true;
    }
    bool full() const {
        const double elapsed = std::chrono::duration<double>(Clock::now() - last_).count();
        return tokens_ + elapsed * rate_ >= burst_;
    }

private:
    using Clock = std::chrono::steady_clock;
    void refill() {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    }

    double rate_ = 0;
    double burst_ = 0;
    double tokens_ = 0;
    Clock::time_point last_{};
};

} // namespace vesparo
