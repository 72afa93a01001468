#pragma once
#include <QString>

#include <array>
#include <utility>

class QLabel;

namespace vesparo::theme {

// Palette of the dark look; one red accent for focus, selection and primary actions.
inline constexpr const char* BG_DEEPEST = "#1e1f22";
inline constexpr const char* BG_SIDEBAR = "#2b2d31";
inline constexpr const char* BG_PANEL = "#313338";
inline constexpr const char* BG_INPUT = "#383a40";
inline constexpr const char* BG_HOVER = "#3f4147";
inline constexpr const char* ACCENT = "#e6394a";
inline constexpr const char* ACCENT_BRIGHT = "#ff4d5e";
inline constexpr const char* ACCENT_DIM = "#8a2a33";
inline constexpr const char* ONLINE = "#3ba55d";
inline constexpr const char* TEXT_MAIN = "#f2f3f5";
inline constexpr const char* TEXT_MUTED = "#96989d";
inline constexpr const char* TEXT_DIM = "#6d6f78";
inline constexpr const char* BORDER = "#1a1b1e";
// States that need attention: a link that waits to reconnect, texts not sent.
inline constexpr const char* WARNING = "#f0b232";
inline constexpr const char* WARNING_BG = "#3a3323";
inline constexpr const char* ERROR_TEXT = "#ff6b78";
inline constexpr const char* ERROR_BG = "#45232a";

inline constexpr std::array<const char*, 7> AVATAR_COLORS = {
    ACCENT, "#5865f2", "#3ba55d", "#f0b232", "#9b59b6", "#1abc9c", "#e67e22",
};

// Avatar ID -> emoji, in the order of the built-in avatars.
inline constexpr std::array<std::pair<const char*, const char*>, 9> AVATAR_EMOJI = {{
    {"default", "\U0001F642"},
    {"red_fox", "\U0001F98A"},
    {"blue_wolf", "\U0001F43A"},
    {"green_frog", "\U0001F438"},
    {"purple_owl", "\U0001F989"},
    {"orange_cat", "\U0001F431"},
    {"teal_bear", "\U0001F43B"},
    {"pink_bunny", "\U0001F430"},
    {"yellow_duck", "\U0001F986"},
}};

// The application-wide style sheet, applied once on top of the "Fusion" style.
extern const QString STYLESHEET;

// At most `max_chars` UTF-16 units of `text`, with "…" when it was cut; never
// splits a surrogate pair. Bounds what other parties' texts can do to a layout.
QString clipped(const QString& text, int max_chars);

// The emoji of an avatar ID; the "default" emoji for an ID not in AVATAR_EMOJI.
QString avatar_emoji(const QString& avatar_id);

// A colour of AVATAR_COLORS chosen by the sum of the user ID's code points.
QString avatar_color(const QString& user_id);

// A new, unparented round label showing the avatar emoji on the user's colour.
QLabel* avatar_widget(const QString& user_id, const QString& avatar_id = QStringLiteral("default"),
                      int size = 36);

} // namespace vesparo::theme
