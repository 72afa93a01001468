#pragma once
// Which user's log-in this computer remembers, so the next start can sign in
// without the dialog: one small file in the data folder (mode 0600).
#include <filesystem>
#include <optional>

#include <QString>

namespace vesparo {

inline constexpr const char* REMEMBERED_USER_FILE = "remembered_user.txt";
// A user ID is far shorter; a longer file is not ours.
inline constexpr size_t MAX_REMEMBERED_USER_BYTES = 512;

// Absent when there is no file, or it is empty, too large or unreadable.
std::optional<QString> remembered_user(const std::filesystem::path& data_dir);
// Writes the file, or with no user removes it; failures are printed, not thrown.
void set_remembered_user(const std::filesystem::path& data_dir, const std::optional<QString>& user);

} // namespace vesparo
