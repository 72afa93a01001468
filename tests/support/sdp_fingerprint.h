#pragma once
// A session description with one changed character in its DTLS fingerprint:
// what a relay in the middle would have to send.
#include <string>

namespace vesparo::test {

inline std::string with_other_fingerprint(std::string sdp) {
    const size_t at = sdp.find("a=fingerprint:sha-256 ") + 22;
    sdp[at] = sdp[at] == '4' ? '5' : '4';
    return sdp;
}

} // namespace vesparo::test
