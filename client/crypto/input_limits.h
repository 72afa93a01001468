#pragma once
// Limits on input from outside the process (the network, a peer, a file), each
// with its reason. The relay's own limits live with its configuration.
#include <cstddef>

namespace vesparo {

// Deepest JSON nesting accepted anywhere. Our own documents nest at most four
// levels; nlohmann's dump, copy and comparison recurse, so a deeper value
// from outside could exhaust the stack.
inline constexpr size_t MAX_JSON_DEPTH = 32;

// Sessions kept per peer besides the current one, for decrypting only. Two
// users who start a session at the same time hold two; keeping the other one
// lets the texts already sent on it decrypt. One more covers a peer that
// started over while that was settling. Each is tried on a text that the
// current session does not open, and each is stored: bounded for both.
inline constexpr size_t MAX_PREVIOUS_SESSIONS_PER_PEER = 2;

} // namespace vesparo
