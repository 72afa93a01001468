#pragma once
// Test switches that lower protection are kept away from real users' data.
#include <filesystem>
#include <optional>
#include <string>

namespace vesparo::cli {

// Marks a data folder whose vaults were made with cheap Argon2id limits.
inline constexpr char TEST_KDF_MARKER[] = "test_kdf_limits.marker";

// Cheap limits are allowed for a data folder that holds no vault, or only
// vaults made under them (the folder bears the marker); the folder is then
// created if needed and marked. Returns why they are refused otherwise.
std::optional<std::string> claim_folder_for_test_kdf(const std::filesystem::path& data_dir);

} // namespace vesparo::cli
