#include "emoji_font.h"

#include <QList>

namespace vesparo::theme {
namespace {

constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;
constexpr char32_t KEYCAP = 0x20E3;
constexpr char32_t VARIATION_TEXT = 0xFE0E;
constexpr char32_t VARIATION_EMOJI = 0xFE0F;
constexpr char32_t TAG_FIRST = 0xE0020;
constexpr char32_t TAG_LAST = 0xE007F;

bool joins_emoji(char32_t c) {
    return c == ZERO_WIDTH_JOINER || c == KEYCAP || c == VARIATION_TEXT || c == VARIATION_EMOJI ||
           (c >= TAG_FIRST && c <= TAG_LAST);
}

} // namespace

bool emoji_only(const QString& text) {
    bool any_symbol = false;
    for (char32_t c : text.toUcs4()) {
        const auto category = QChar::category(c);
        if (category == QChar::Symbol_Other || category == QChar::Symbol_Modifier) {
            any_symbol = true;
        } else if (!joins_emoji(c) && !QChar::isSpace(c)) {
            return false;
        }
    }
    return any_symbol;
}

QString emoji_first_sheet(int pixel_size) {
    return QStringLiteral("font-family: \"%1\", \"Segoe UI\", \"Inter\", sans-serif; "
                          "font-size: %2px;")
        .arg(QLatin1String(EMOJI_FAMILY))
        .arg(pixel_size);
}

} // namespace vesparo::theme
