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

// Whole content of a file; throws vesparo::Error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// exists() without exceptions: an unreadable location counts as absent.
bool file_exists(const std::filesystem::path& path);

} // namespace vesparo
