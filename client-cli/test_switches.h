#pragma once
// Test switches that lower protection are kept away from real users' data.
#include <chrono>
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

// Short link timings for network tests: a keepalive ping every N ms, a link
// silent for N ms more is lost, a try to open it gives up after N ms, and
// reconnect tries come at most N ms apart.
inline constexpr char TEST_LINK_MS_ENV[] = "VESPARO_TEST_LINK_MS";
inline constexpr std::chrono::milliseconds MAX_TEST_LINK_MS{3'600'000};

// N from TEST_LINK_MS_ENV; nullopt when it is unset or empty. Throws Error
// for anything but a whole number of milliseconds from 1 to MAX_TEST_LINK_MS.
std::optional<std::chrono::milliseconds> test_link_ms();

// A slow outbox for tests that interrupt a fan-out: at most N frames a second
// (a burst of two, the least a first write with its probe needs).
inline constexpr char TEST_OUTBOX_FPS_ENV[] = "VESPARO_TEST_OUTBOX_FPS";
inline constexpr double MAX_TEST_OUTBOX_FPS = 1000;

// N from TEST_OUTBOX_FPS_ENV; nullopt when unset or empty. Throws Error for
// anything but a number above 0 and at most MAX_TEST_OUTBOX_FPS.
std::optional<double> test_outbox_fps();

// "1": calls gather and use only candidates through a TURN server (relay-only ICE),
// to show that calls work when nothing but the TURN server connects the peers.
inline constexpr char TEST_RELAY_ONLY_ENV[] = "VESPARO_TEST_RELAY_ONLY";

// True when TEST_RELAY_ONLY_ENV is "1"; false when unset, empty or "0". Throws
// Error for anything else.
bool test_relay_only();

} // namespace vesparo::cli
