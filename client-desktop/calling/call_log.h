#pragma once
#include <cstdio>
#include <string>

namespace vesparo {

// One console line on standard output, flushed at once so interleaving with
// other components stays in order.
inline void call_log_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Failure details of a task nobody waits for; standard error.
inline void call_log_error(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace vesparo
