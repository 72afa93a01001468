/*
 * Paces frames with a token bucket that take() and wait_for() first top up from elapsed time, so
 * no timer is needed; a refused take() spends nothing.
 */
#include "outbox_state.h"

#include <algorithm>
#include <cmath>

namespace vesparo {

void SendPacer::configure(double per_second, double burst) {
    rate_ = std::max(per_second, 0.001);
    burst_ = std::max(burst, 2.0); // an envelope and its probe
    tokens_ = burst_;
    last_ = std::chrono::steady_clock::now();
}

void SendPacer::refill() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
}

bool SendPacer::take(double n) {
    refill();
    if (tokens_ < n) {
        return false;
    }
    tokens_ -= n;
    return true;
}

std::chrono::milliseconds SendPacer::wait_for(double n) {
    refill();
    const double missing = std::max(0.0, n - tokens_);
    // At 25 a second, half a missing token gives 0.5 / 25 * 1000 = 20 ms, rounded up.
    return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(missing / rate_ * 1000.0)));
}

} // namespace vesparo
