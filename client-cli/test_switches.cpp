#include "test_switches.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace vesparo::cli {
namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The first vault file in `data_dir`, if any.
std::optional<fs::path> any_vault(const fs::path& data_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (ends_with(it->path().filename().string(), "_vault.json")) {
            return it->path();
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> claim_folder_for_test_kdf(const fs::path& data_dir) {
    const fs::path marker = data_dir / TEST_KDF_MARKER;
    std::error_code ec;
    if (fs::exists(marker, ec)) {
        return std::nullopt;
    }
    if (auto vault = any_vault(data_dir)) {
        return "the data folder " + data_dir.string() + " holds a vault made without it (" +
               vault->filename().string() + ")";
    }
    if (data_dir.has_parent_path()) {
        fs::create_directories(data_dir.parent_path(), ec);
    }
    if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create " + data_dir.string() + ": " + std::strerror(errno);
    }
    std::ofstream out(marker);
    out << "vaults in this folder use cheap Argon2id limits (tests only)\n";
    if (!out) {
        return "cannot write " + marker.string();
    }
    return std::nullopt;
}

} // namespace vesparo::cli
