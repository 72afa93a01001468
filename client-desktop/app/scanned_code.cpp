/*
 * Judges a scanned text in steps, from cheap checks on length and prefix to parsing and comparing
 * the digits. The first step that fails decides the verdict and its reason.
 */
#include "scanned_code.h"

#include "safety_number.h"

namespace vesparo {

ScanVerdict judge_scanned_code(std::string_view scanned, std::string_view own_digits) {
    if (scanned.size() > MAX_SCANNED_CODE_BYTES) {
        return {ScanMatch::TooLong, "The code is far too long to be a safety number."};
    }
    if (!scanned.starts_with(SAFETY_NUMBER_QR_PREFIX)) {
        return {ScanMatch::NotSafetyNumber, "The code is not a Vesparo safety number."};
    }
    std::string digits;
    // A right prefix followed by, say, 59 digits ends as Malformed, not as an exception in the
    // caller.
    try {
        digits = parse_safety_number_qr(scanned);
    } catch (const SafetyNumberError&) {
        return {ScanMatch::Malformed, "The code does not hold a 60-digit safety number."};
    }
    if (digits != own_digits) {
        return {ScanMatch::DifferentNumber, "The code holds a different safety number."};
    }
    return {ScanMatch::Match, "The numbers are the same."};
}

} // namespace vesparo
