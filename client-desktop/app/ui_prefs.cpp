#include "ui_prefs.h"

#include "atomic_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace vesparo {
namespace {

// Far above what the file holds; anything larger is not ours.
constexpr std::uintmax_t MAX_PREFS_BYTES = 4096;
const char* const PREVIEWS_KEY = "show_previews";

} // namespace

UiPrefs load_ui_prefs(const std::filesystem::path& path) {
    UiPrefs prefs;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > MAX_PREFS_BYTES) {
        return prefs;
    }
    try {
        const auto json = nlohmann::json::parse(read_file(path), nullptr, false);
        if (json.is_object() && json.contains(PREVIEWS_KEY) && json[PREVIEWS_KEY].is_boolean()) {
            prefs.show_previews = json[PREVIEWS_KEY].get<bool>();
        }
    } catch (const std::exception&) {
        // Unreadable: the defaults.
    }
    return prefs;
}

void save_ui_prefs(const std::filesystem::path& path, const UiPrefs& prefs) {
    const nlohmann::json json = {{PREVIEWS_KEY, prefs.show_previews}};
    write_file_atomic(path, json.dump(), FilePermissions::OwnerOnly);
}

} // namespace vesparo
