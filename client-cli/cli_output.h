#pragma once
// Standard output of vesparo-cli carries JSON lines only; every log line of the
// libraries goes to standard error.
#include <nlohmann/json.hpp>

#include "link_state.h"

namespace vesparo::cli {

// Keeps the real standard output for the JSON lines and points file descriptor 1
// at standard error. Throws Error.
void split_output();

// One JSON line on the real standard output, flushed.
void print_json(const nlohmann::ordered_json& line);

void flush_json();

// {"event":"link","state":...}, with the wait of a reconnect and the reason of
// a loss.
nlohmann::ordered_json link_event(const LinkStatus& status);

} // namespace vesparo::cli
