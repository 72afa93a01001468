#pragma once
// Console lines of the relay link: one line per event on standard output,
// failure details on standard error. Flushed at once so that lines from
// different components keep their order.
#include <iostream>
#include <string_view>

namespace vesparo {

inline void console_line(std::string_view line) {
    std::cout << line << std::endl;
}

inline void console_error(std::string_view line) {
    std::cerr << line << std::endl;
}

} // namespace vesparo
