#pragma once
// What a code read by the camera means next to our own safety number. The text
// comes from whatever the camera saw: it is bounded and parsed, never trusted.
#include <cstddef>
#include <string>
#include <string_view>

namespace vesparo {

// Longer texts are refused before parsing (a safety number code holds 74 bytes).
inline constexpr size_t MAX_SCANNED_CODE_BYTES = 256;

enum class ScanMatch {
    Match,           // the other side's code holds our 60 digits
    DifferentNumber, // a safety number code, another number
    NotSafetyNumber, // some other QR code
    Malformed,       // the prefix, but not exactly 60 digits after it
    TooLong,         // over MAX_SCANNED_CODE_BYTES
};

struct ScanVerdict {
    ScanMatch match = ScanMatch::NotSafetyNumber;
    // One short sentence for the user; never repeats the scanned text.
    std::string reason;

    bool matches() const { return match == ScanMatch::Match; }
};

// `own_digits`: the conversation's 60 digits as this side computed them.
ScanVerdict judge_scanned_code(std::string_view scanned, std::string_view own_digits);

} // namespace vesparo
