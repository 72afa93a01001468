#include "user_id.h"

#include <QString>

#include <algorithm>
#include <iterator>

#include "relay_limits.h"

namespace vesparo {

namespace {

// Invisible characters that make two IDs look alike or reorder what is shown.
constexpr char32_t HIDDEN[] = {
    0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, // zero-width
    0x202A, 0x202B, 0x202C, 0x202D, 0x202E, // bidi embedding and override
    0x2066, 0x2067, 0x2068, 0x2069,         // bidi isolates
    0x200E, 0x200F, 0x061C,                 // bidi marks
    0x2028, 0x2029, 0x0085,                 // line and paragraph separators
};

bool hidden(char32_t cp) {
    return std::find(std::begin(HIDDEN), std::end(HIDDEN), cp) != std::end(HIDDEN);
}

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF); absent if invalid.
// Hand-made because Qt's decoder silently drops a leading byte-order mark.
std::optional<std::u32string> decode_utf8(const std::string& s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int len = b < 0x80         ? 1
                        : (b >> 5) == 6  ? 2
                        : (b >> 4) == 14 ? 3
                        : (b >> 3) == 30 ? 4
                                         : 0;
        if (len == 0 || i + len > s.size())
            return std::nullopt;
        char32_t cp = len == 1 ? b : b & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80)
                return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += len;
    }
    return out;
}

} // namespace

std::string nfc(const std::string& id) {
    auto cps = decode_utf8(id);
    if (!cps)
        return id; // not valid UTF-8: nothing to normalize
    const QString q = QString::fromUcs4(cps->data(), static_cast<qsizetype>(cps->size()));
    return q.normalized(QString::NormalizationForm_C).toStdString();
}

std::optional<std::string> new_user_id_refusal(const std::string& id) {
    if (id.empty())
        return "user ID is empty";
    auto cps = decode_utf8(id);
    if (!cps)
        return "user ID is not valid UTF-8";
    if (nfc(id).size() > MAX_NEW_USER_ID_BYTES)
        return "user ID is longer than " + std::to_string(MAX_NEW_USER_ID_BYTES) + " bytes";
    for (char32_t cp : *cps) {
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
            return "user ID contains a control character or line break";
        if (hidden(cp))
            return "user ID contains an invisible or text-direction character";
    }
    return std::nullopt;
}

} // namespace vesparo
