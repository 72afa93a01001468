#pragma once
// Standard output of vesparo-cli carries JSON lines only; every log line of the
// libraries goes to standard error.
#include <nlohmann/json.hpp>

namespace vesparo::cli {

// Keeps the real standard output for the JSON lines and points file descriptor 1
// at standard error. Throws Error.
void split_output();

// One JSON line on the real standard output, flushed.
void print_json(const nlohmann::ordered_json& line);

void flush_json();

} // namespace vesparo::cli
