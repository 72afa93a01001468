#pragma once
// Whole-file replacement that a crash cannot tear: the new content goes to a
// temporary file in the same folder, is flushed to disk and renamed over the
// target, so readers see either the old file or the new one.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vesparo {

enum class FilePermissions {
    ProcessDefault, // 0666 narrowed by the umask
    OwnerOnly,      // 0600 from the moment the temporary file exists
};

// Creates missing parent folders. Failures throw vesparo::Error naming the path
// and the system's reason; the temporary file is removed and any previous file
// at `path` is left as it was.
void write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data,
                       FilePermissions permissions = FilePermissions::ProcessDefault);
void write_file_atomic(const std::filesystem::path& path, std::string_view text,
                       FilePermissions permissions = FilePermissions::ProcessDefault);

// Appends the line `data` (ending in '\n') to the file, made owner-only when
// missing, and syncs it: one small write instead of a whole file. Returns
// false, writing nothing, when the file would grow past `limit` bytes. A crash
// may leave a torn last line, which readers must tell apart (each line checks
// itself); the next append starts on a line of its own.
bool append_file_synced(const std::filesystem::path& path, std::string_view data, size_t limit);

// Whole content of a file; throws vesparo::Error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// exists() without exceptions: an unreadable location counts as absent.
bool file_exists(const std::filesystem::path& path);

} // namespace vesparo
