#include "utf8.h"

#include <cstdint>

namespace vesparo {

namespace {

// Length of the sequence a lead byte opens, or 0 for a byte that cannot lead one.
size_t sequence_length(uint8_t lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The range the second byte must fall in, which rules out overlongs, surrogates
// and code points above U+10FFFF; the later bytes are plain continuations.
bool second_byte_fits(uint8_t lead, uint8_t second) {
    if (lead == 0xE0)
        return second >= 0xA0 && second <= 0xBF;
    if (lead == 0xED)
        return second >= 0x80 && second <= 0x9F;
    if (lead == 0xF0)
        return second >= 0x90 && second <= 0xBF;
    if (lead == 0xF4)
        return second >= 0x80 && second <= 0x8F;
    return second >= 0x80 && second <= 0xBF;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const size_t n = sequence_length(lead);
        if (n == 0 || n > text.size() - i)
            return false;
        if (n > 1 && !second_byte_fits(lead, static_cast<uint8_t>(text[i + 1])))
            return false;
        for (size_t k = 2; k < n; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace vesparo
