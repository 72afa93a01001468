#pragma once
// Limits on input from outside the process (the network, a peer, a file), each
// with its reason. The relay's own limits live with its configuration.
#include <cstddef>

namespace vesparo {

// Deepest JSON nesting accepted anywhere. Our own documents nest at most four
// levels; nlohmann's dump, copy and comparison recurse, so a deeper value
// from outside could exhaust the stack.
inline constexpr size_t MAX_JSON_DEPTH = 32;

} // namespace vesparo
