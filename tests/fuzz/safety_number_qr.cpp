// A scanned QR text: parse_safety_number_qr either refuses it with
// SafetyNumberError or returns 60 digits that encode back to the same text.
#include <cstdlib>

#include "fuzz_support.h"
#include "safety_number.h"

using namespace vesparo;

namespace {

// One text that parses and three near misses: separators between the digits, 59 digits instead of
// 60, and another version in the prefix.
void write_seeds(const fuzz::fs::path& dir) {
    const std::string digits = "692767679625710836526948171582985858271034145428585272062063";
    fuzz::write_bytes(dir / "valid", safety_number_qr_text(digits));
    fuzz::write_bytes(dir / "grouped", "vesparo-sn-v1:" + format_safety_number(digits));
    fuzz::write_bytes(dir / "short", "vesparo-sn-v1:" + digits.substr(1));
    fuzz::write_bytes(dir / "other_version", "vesparo-sn-v2:" + digits);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::write_seeds_if_asked(write_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string digits;
    try {
        digits = parse_safety_number_qr(text);
    } catch (const SafetyNumberError&) {
        return 0;
    }
    // Comparing with the whole input means an accepted text with extra bytes, spacing or another
    // prefix aborts. The grouped form must be 71 characters long, 60 digits and the 11 separators
    // between twelve groups.
    if (digits.size() != SAFETY_NUMBER_DIGITS || safety_number_qr_text(digits) != text ||
        format_safety_number(digits).size() != SAFETY_NUMBER_DIGITS + 11)
        std::abort();
    return 0;
}
