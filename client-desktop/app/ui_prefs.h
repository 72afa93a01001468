#pragma once
// The window's own settings of one user, kept on this computer beside the
// user's other files (a small JSON file, replaced atomically).
#include <filesystem>

namespace vesparo {

struct UiPrefs {
    // Notifications about incoming texts show the text; off: the sender only.
    bool show_previews = true;
};

// Defaults when the file is missing, too large or not understood.
UiPrefs load_ui_prefs(const std::filesystem::path& path);
// Throws vesparo::Error when the file cannot be written.
void save_ui_prefs(const std::filesystem::path& path, const UiPrefs& prefs);

} // namespace vesparo
