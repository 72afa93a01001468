#pragma once
// Signed-up sessions over the bench relay, and the figures printed of them.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "session.h"

namespace vesparo::bench {

using Clock = std::chrono::steady_clock;

struct Stats {
    double median_ms;
    double p99_ms;
};

inline Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The relay's pace for its own clients (limits lifted above): the outbox may
// write as fast as it likes.
inline GuiSessionOptions unpaced(const std::string& relay_url) {
    GuiSessionOptions o;
    o.relay_url = relay_url;
    o.outbox.frames_per_second = 1e6;
    o.outbox.frame_burst = 1e4;
    return o;
}

inline std::unique_ptr<GuiSession> signup(const std::string& relay_url, const std::string& id,
                                          bool anonymous) {
    auto s = std::make_unique<GuiSession>(id, anonymous, unpaced(relay_url));
    auto reg =
        s->setup_new_identity(anonymous ? std::nullopt : std::optional<std::string>("pw-" + id));
    run(s->connect());
    run(s->register_device(reg));
    return s;
}

inline std::unique_ptr<GuiSession> signup(const Relay& relay, const std::string& id,
                                          bool anonymous) {
    return signup(relay.url(), id, anonymous);
}

// The session bench's sections.
void latency_apart(const Relay& relay);
// The peer of latency_apart, in its own process: prints "ready" once
// registered, then "arrived NS" (steady clock, shared by all processes here)
// for each text.
int run_receiver(const std::string& relay_url, const std::string& id);

} // namespace vesparo::bench
