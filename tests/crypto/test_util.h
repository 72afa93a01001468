/*
 * Builds Bytes from hex, text or a range of values for the crypto tests, and turns an expected
 * CryptoError into its message so that a test can check the wording.
 */
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "sodium_wrapper.h"

namespace vesparo::test {

inline Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline Bytes to_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes byte_range(uint8_t first, uint8_t last) {
    Bytes out;
    // The counter is wider than a byte: a uint8_t would wrap from 255 to 0 and a range up to 0xff
    // would never end.
    for (unsigned v = first; v <= last; ++v) {
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// Runs `fn`, expecting a CryptoError; returns its message for further checks.
inline std::string crypto_error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const CryptoError& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a CryptoError";
    return {};
}

} // namespace vesparo::test
