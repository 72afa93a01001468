/*
 * Finds the emoji in a text so that they can be given the emoji font. emoji_runs walks the code
 * points and cuts the text into plain and emoji runs, with emoji_base deciding where a sequence
 * starts and sequence_end how far it reaches; emoji_rich_text puts those runs into HTML.
 * emoji_only uses a looser test of its own, and emoji_first_sheet just builds a style sheet.
 */
#include "emoji_font.h"

#include <QList>

#include <algorithm>
#include <string>

namespace vesparo::theme {
namespace {

constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;
constexpr char32_t KEYCAP = 0x20E3;
constexpr char32_t VARIATION_TEXT = 0xFE0E;
constexpr char32_t VARIATION_EMOJI = 0xFE0F;
constexpr char32_t TAG_FIRST = 0xE0020;
constexpr char32_t TAG_LAST = 0xE007F;

// None of these starts a sequence, as emoji_base turns their categories down; one with no emoji
// before it stays in the plain text.
bool joins_emoji(char32_t c) {
    return c == ZERO_WIDTH_JOINER || c == KEYCAP || c == VARIATION_TEXT || c == VARIATION_EMOJI ||
           (c >= TAG_FIRST && c <= TAG_LAST);
}

// Arrows up to the supplemental symbols hold the older emoji (U+2764 among them).
constexpr char32_t SYMBOLS_FIRST = 0x2190;
constexpr char32_t SYMBOLS_LAST = 0x2BFF;
// The pictographic planes: emoji, flags (regional indicators), skin tones.
constexpr char32_t PICTOGRAPHS_FIRST = 0x1F000;

bool symbol_category(char32_t c) {
    const auto category = QChar::category(c);
    return category == QChar::Symbol_Other || category == QChar::Symbol_Modifier;
}

// Digits, "#", "*", "©", "®" and "™" are emoji only with a selector or keycap after them.
bool needs_selector(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'#' || c == U'*' || c == 0xA9 || c == 0xAE ||
           c == 0x2122;
}

bool emoji_base(const std::u32string& cps, size_t i) {
    const char32_t c = cps[i];
    // Tested first because digits are not symbols and would fail the next check even in a keycap:
    // "1" followed by U+20E3 is a base, the "1" in "12" is not.
    if (needs_selector(c)) {
        return i + 1 < cps.size() && (cps[i + 1] == VARIATION_EMOJI || cps[i + 1] == KEYCAP);
    }
    if (!symbol_category(c)) {
        return false;
    }
    // The category alone is too wide: "^" is a modifier symbol too, and the ranges keep it out.
    return c >= PICTOGRAPHS_FIRST || (c >= SYMBOLS_FIRST && c <= SYMBOLS_LAST) || c == 0x3030 ||
           c == 0x303D || c == 0x3297 || c == 0x3299;
}

// Where the emoji sequence starting at `i` ends: modifiers, selectors and
// tags stay with it, and a joiner takes the next symbol in.
size_t sequence_end(const std::u32string& cps, size_t i) {
    // The first code point is taken unchecked, so the result is greater than `i` and emoji_runs is
    // sure to advance.
    ++i;
    while (i < cps.size()) {
        const char32_t c = cps[i];
        // U+2764 U+FE0F U+200D U+1F525 is one sequence: the selector moves `i` to 2, then the
        // joiner and the flame move it to 4. A joiner with no symbol after it is taken alone by
        // the next branch.
        if (c == ZERO_WIDTH_JOINER && i + 1 < cps.size() && symbol_category(cps[i + 1])) {
            i += 2;
        } else if (joins_emoji(c) ||
                   (c >= PICTOGRAPHS_FIRST && QChar::category(c) == QChar::Symbol_Modifier)) {
            ++i;
        } else {
            break;
        }
    }
    return i;
}

QString from_ucs4(const std::u32string& cps, size_t from, size_t to) {
    return QString::fromStdU32String(cps.substr(from, to - from));
}

// Escaped for rich text with every blank and line break kept.
QString escaped(const QString& text) {
    // Escaping comes first, or the inserted <br> tags would be escaped as well.
    QString out = text.toHtmlEscaped();
    out.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return out;
}

} // namespace

bool emoji_only(const QString& text) {
    // Blanks and joiners pass without setting this, so an empty text or one of spaces alone gives
    // false.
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

QList<TextRun> emoji_runs(const QString& text) {
    const std::u32string cps = text.toStdU32String();
    QList<TextRun> runs;
    // Code points before plain_from are already in a run; those from there up to `i` are plain and
    // not yet stored.
    size_t plain_from = 0;
    size_t i = 0;
    while (i < cps.size()) {
        if (!emoji_base(cps, i)) {
            ++i;
            continue;
        }
        // No empty run is made when the text opens with an emoji. "ab", U+1F44D, "c" gives [0,2)
        // plain, [2,3) emoji and [3,4) plain.
        if (plain_from < i) {
            runs.append(TextRun{from_ucs4(cps, plain_from, i), false});
        }
        // Sequences side by side make one run.
        size_t end = sequence_end(cps, i);
        // A flag is two regional indicators, each a base by itself; this loop keeps the pair in
        // one run.
        while (end < cps.size() && emoji_base(cps, end)) {
            end = sequence_end(cps, end);
        }
        runs.append(TextRun{from_ucs4(cps, i, end), true});
        i = plain_from = end;
    }
    if (plain_from < cps.size()) {
        runs.append(TextRun{from_ucs4(cps, plain_from, cps.size()), false});
    }
    return runs;
}

QString emoji_rich_text(const QString& text) {
    const QList<TextRun> runs = emoji_runs(text);
    if (std::none_of(runs.begin(), runs.end(), [](const TextRun& r) { return r.emoji; })) {
        // Null stands for "no emoji"; a text with emoji gives at least the outer span, so the two
        // cannot be confused.
        return QString();
    }
    QString html = QStringLiteral("<span style=\"white-space: pre-wrap;\">");
    for (const TextRun& run : runs) {
        if (run.emoji) {
            // The font name is filled in before the text is joined on, so a "%1" typed by the user
            // stays as it is.
            html += QStringLiteral("<span style=\"font-family: '%1';\">")
                        .arg(QLatin1String(EMOJI_FAMILY)) +
                    escaped(run.text) + QStringLiteral("</span>");
        } else {
            html += escaped(run.text);
        }
    }
    return html + QStringLiteral("</span>");
}

QString emoji_first_sheet(int pixel_size) {
    // The emoji family leads the list and is tried first; the text fonts serve the characters it
    // lacks.
    return QStringLiteral("font-family: \"%1\", \"Segoe UI\", \"Inter\", sans-serif; "
                          "font-size: %2px;")
        .arg(QLatin1String(EMOJI_FAMILY))
        .arg(pixel_size);
}

} // namespace vesparo::theme
