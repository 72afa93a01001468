#pragma once
#include <QList>
#include <QString>

namespace vesparo::theme {

// The colour emoji family (Debian fonts-noto-color-emoji). Qt 6.4 has no
// application emoji family, and in a family list it becomes the primary font
// (digits and blanks included) when no UI family before it is installed; so
// only emoji-only texts name it, first.
inline constexpr const char* EMOJI_FAMILY = "Noto Color Emoji";

// True for a text made only of emoji (symbols, their modifiers, joiners and
// presentation selectors) and blanks, with at least one symbol.
bool emoji_only(const QString& text);

// A piece of a text: an emoji sequence (with its modifiers, joiners and
// selectors) or a stretch of anything else.
struct TextRun {
    QString text;
    bool emoji = false;
    bool operator==(const TextRun&) const = default;
};

// The text cut into runs, in order; joined again they give the text.
QList<TextRun> emoji_runs(const QString& text);

// Mixed text as rich text: everything escaped (blanks and line breaks kept),
// each emoji run set in the emoji family; the UI font's monochrome symbols
// would otherwise win. Empty when the text has no emoji run.
QString emoji_rich_text(const QString& text);

// A style sheet fragment that sets emoji-only text in the emoji family first,
// at `pixel_size`: the UI font's own monochrome symbols (such as U+2764) would
// otherwise win over the colour ones.
QString emoji_first_sheet(int pixel_size);

} // namespace vesparo::theme
