#pragma once
// Tests that take the network down and up run inside a network namespace of
// their own (scripts/netns-loopback.sh); these tell whether they are in one
// and switch its loopback.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <QProcess>

namespace vesparo::test {

// True only inside a namespace made for this test: loopback is its only
// interface. Never take the loopback of the machine itself down.
inline bool in_own_namespace() {
    if (std::getenv("VESPARO_IN_NETNS") == nullptr) {
        return false;
    }
    std::ifstream dev("/proc/net/dev");
    std::string line;
    int interfaces = 0;
    bool only_lo = true;
    for (int n = 0; std::getline(dev, line) && n < 64; ++n) {
        const auto colon = line.find(':');
        if (n < 2 || colon == std::string::npos) {
            continue; // the two header lines
        }
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        ++interfaces;
        only_lo = only_lo && name == "lo";
    }
    return interfaces == 1 && only_lo;
}

inline void set_loopback(bool up) {
    QProcess ip;
    ip.start("ip", {"link", "set", "lo", up ? "up" : "down"});
    if (!ip.waitForFinished(5000) || ip.exitCode() != 0) {
        throw std::runtime_error("ip link set lo failed");
    }
}

} // namespace vesparo::test
