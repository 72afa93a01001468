#pragma once
#include "calling_constants.h"

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace vesparo {

// Tells a standing backlog in the playback queue from jitter. Fed with the queue
// depth after each delivery of frames: once the depth has stayed above the ceiling for a whole
// span, the lowest depth of that span is delay that playback never needed, and all
// of it but the target can go. Jitter makes the depth dip, and a dip to the ceiling
// starts the span over, so normal operation never loses a block.
class BacklogGuard {
public:
    using Clock = std::chrono::steady_clock;

    BacklogGuard(std::size_t target = PLAYBACK_TARGET_BLOCKS,
                 std::size_t ceiling = LATENCY_CEILING_BLOCKS,
                 Clock::duration span = LATENCY_CEILING_SPAN)
        : target_(target), ceiling_(ceiling), span_(span) {}

    // Returns how many of the oldest blocks to drop now (mostly 0).
    std::size_t observe(std::size_t depth, Clock::time_point now) {
        if (depth <= ceiling_) {
            above_ = false;
            return 0;
        }
        if (!above_) {
            above_ = true;
            above_since_ = now;
            lowest_ = depth;
            return 0;
        }
        lowest_ = std::min(lowest_, depth);
        if (now - above_since_ < span_)
            return 0;
        above_ = false;
        return lowest_ - target_;
    }

    void reset() { above_ = false; }

private:
    const std::size_t target_;
    const std::size_t ceiling_;
    const Clock::duration span_;
    bool above_ = false; // every depth since above_since_ was over the ceiling
    Clock::time_point above_since_;
    std::size_t lowest_ = 0;
};

} // namespace vesparo
