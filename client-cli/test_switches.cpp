/*
 * Reads the test switches from the environment and decides whether a data folder may be used with
 * cheap key derivation. The three environment readers treat unset and empty as off and throw Error
 * for a value they do not accept, so a typo does not silently run with the defaults.
 * claim_folder_for_test_kdf() reports the other way round: a returned text is the reason for
 * refusing, nullopt means granted.
 */
#include "test_switches.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "error.h"

namespace vesparo::cli {
namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The first vault file in `data_dir`, if any.
std::optional<fs::path> any_vault(const fs::path& data_dir) {
    std::error_code ec;
    // The error_code overloads do not throw, so a folder that does not exist yet simply counts as
    // holding no vault.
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
    // Has to come before the vault scan, which would refuse a marked folder for the very vaults
    // made under the marker.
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
    // mkdir() sets owner-only access at creation. A folder that already exists is accepted and
    // keeps its mode.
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

std::optional<std::chrono::milliseconds> test_link_ms() {
    const char* text = std::getenv(TEST_LINK_MS_ENV);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long long ms = std::strtoll(text, &end, 10);
    // `end` catches trailing text ("50ms") and text without digits ("abc"); errno catches numbers
    // too large for long long.
    if (*end != '\0' || errno != 0 || ms <= 0 || ms > MAX_TEST_LINK_MS.count()) {
        throw Error(std::string(TEST_LINK_MS_ENV) + " needs milliseconds from 1 to " +
                    std::to_string(MAX_TEST_LINK_MS.count()) + ", not '" + text + "'");
    }
    return std::chrono::milliseconds(ms);
}

std::optional<double> test_outbox_fps() {
    const char* text = std::getenv(TEST_OUTBOX_FPS_ENV);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double fps = std::strtod(text, &end);
    // Written as !(fps > 0) because strtod() accepts "nan", for which fps <= 0 would be false;
    // "inf" fails the upper bound.
    if (*end != '\0' || errno != 0 || !(fps > 0) || fps > MAX_TEST_OUTBOX_FPS) {
        throw Error(std::string(TEST_OUTBOX_FPS_ENV) +
                    " needs frames a second above 0 and at most " +
                    std::to_string(static_cast<int>(MAX_TEST_OUTBOX_FPS)) + ", not '" + text + "'");
    }
    return fps;
}

bool test_relay_only() {
    const char* text = std::getenv(TEST_RELAY_ONLY_ENV);
    if (text == nullptr || *text == '\0' || std::string(text) == "0") {
        return false;
    }
    if (std::string(text) != "1") {
        throw Error(std::string(TEST_RELAY_ONLY_ENV) + " needs 1 or 0, not '" + text + "'");
    }
    return true;
}

} // namespace vesparo::cli
