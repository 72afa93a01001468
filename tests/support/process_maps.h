#pragma once
// Whether this process has a file mapped whose path contains `name` (a shared
// library loaded, say), from /proc/self/maps.
#include <fstream>
#include <string>

namespace vesparo::test {

inline bool maps_file(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace vesparo::test
