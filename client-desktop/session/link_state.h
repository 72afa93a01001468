#pragma once
// The state of the session's link to the relay, as the windows and the
// headless client show it.
#include <chrono>
#include <string>

namespace vesparo {

// The first reconnect try comes within this (jittered), each failed try
// doubles the wait up to RECONNECT_MAX_DELAY.
inline constexpr std::chrono::milliseconds RECONNECT_FIRST_DELAY{1'000};
inline constexpr std::chrono::milliseconds RECONNECT_MAX_DELAY{30'000};
// Each wait is drawn from [delay * (1 - jitter), delay].
inline constexpr double RECONNECT_JITTER = 0.3;

enum class LinkState {
    Connecting,   // a try is under way
    Connected,    // signed in at the relay; sends go out
    Reconnecting, // lost; the next try comes after retry_in
    Offline,      // stopped trying (signed out, or a refusal no retry can cure)
};

struct LinkStatus {
    LinkState state = LinkState::Connecting;
    // Why the link was lost or refused; empty while connected.
    std::string reason;
    // Reconnecting only: time left until the next try.
    std::chrono::milliseconds retry_in{0};
};

} // namespace vesparo
