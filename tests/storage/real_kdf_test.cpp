// The vault under the real Argon2id limits (4 passes over 1 GiB per derivation).
// Kept in its own executable: it takes seconds where the other storage tests
// take milliseconds.
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "keygen.h"
#include "storage_test_util.h"
#include "vault.h"

namespace vesparo {
namespace {

class RealKdf : public test::StorageTest {};

TEST_F(RealKdf, VaultRoundTripsUnderSensitiveLimits) {
    set_kdf_limits(sensitive_kdf_limits());
    const nlohmann::ordered_json bundle = bootstrap_new_device().private_bundle;
    Vault v(dir / "real_vault.json");
    const auto t0 = std::chrono::steady_clock::now();
    v.create("real passphrase", bundle);
    const auto t1 = std::chrono::steady_clock::now();
    const nlohmann::ordered_json back = v.unlock("real passphrase");
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(back.dump(), bundle.dump());
    using ms = std::chrono::duration<double, std::milli>;
    std::printf(
        "[bench] Argon2id opslimit %llu, memlimit %zu MiB: create %.0f ms, unlock %.0f ms\n",
        sensitive_kdf_limits().opslimit, sensitive_kdf_limits().memlimit >> 20, ms(t1 - t0).count(),
        ms(t2 - t1).count());
}

} // namespace
} // namespace vesparo
