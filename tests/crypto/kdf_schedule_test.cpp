// The derivations of one passphrase under several salts: the same keys on
// either schedule, side by side only when the machine has room for it.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kdf_schedule.h"

namespace vesparo {
namespace {

constexpr uint64_t MIB = 1024 * 1024;

struct ScheduleCase {
    const char* name;
    size_t derivations;
    KdfResources resources;
    KdfSchedule expected;
};

class KdfScheduleChoice : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(KdfScheduleChoice, FitsTheMachine) {
    const ScheduleCase& c = GetParam();
    const KdfLimits one_gib{4, size_t{1} << 30};
    EXPECT_EQ(choose_kdf_schedule(c.derivations, one_gib, c.resources), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KdfScheduleChoice,
    ::testing::Values(
        ScheduleCase{"RoomForBoth", 2, {2, 4096 * MIB}, KdfSchedule::SideBySide},
        ScheduleCase{
            "ExactlyEnough", 2, {4, 2048 * MIB + KDF_MEMORY_HEADROOM}, KdfSchedule::SideBySide},
        ScheduleCase{"MemoryShortOfHeadroom",
                     2,
                     {4, 2048 * MIB + KDF_MEMORY_HEADROOM - 1},
                     KdfSchedule::OneAfterAnother},
        ScheduleCase{"OneCore", 2, {1, 64 * 1024 * MIB}, KdfSchedule::OneAfterAnother},
        ScheduleCase{"MemoryUnknown", 2, {8, 0}, KdfSchedule::OneAfterAnother},
        ScheduleCase{"ThreeNeedThreeCores", 3, {2, 64 * 1024 * MIB}, KdfSchedule::OneAfterAnother},
        ScheduleCase{"SingleDerivation", 1, {8, 64 * 1024 * MIB}, KdfSchedule::OneAfterAnother}),
    [](const auto& info) { return std::string(info.param.name); });

class KdfScheduleRun : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = kdf_limits();
        set_kdf_limits({1, 8u << 20});
    }
    void TearDown() override { set_kdf_limits(saved_); }
    KdfLimits saved_{};
};

TEST_F(KdfScheduleRun, BothSchedulesGiveEachSaltsOwnKey) {
    const std::vector<Bytes> salts{random_bytes(KDF_SALT_BYTES), random_bytes(KDF_SALT_BYTES)};
    for (KdfSchedule schedule : {KdfSchedule::SideBySide, KdfSchedule::OneAfterAnother}) {
        std::atomic<size_t> reports{0};
        std::atomic<size_t> last_total{0};
        const DerivedKeys keys =
            derive_keys("pw", salts, schedule, [&](size_t finished, size_t total) {
                EXPECT_LE(finished, total);
                ++reports;
                last_total = total;
            });
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys.at(0), derive_vault_key("pw", salts[0]).first);
        EXPECT_EQ(keys.at(1), derive_vault_key("pw", salts[1]).first);
        EXPECT_EQ(reports.load(), 2u);
        EXPECT_EQ(last_total.load(), 2u);
    }
}

TEST_F(KdfScheduleRun, ABadSaltFailsTheWholeRun) {
    const std::vector<Bytes> salts{random_bytes(KDF_SALT_BYTES), Bytes(3, 0)};
    for (KdfSchedule schedule : {KdfSchedule::SideBySide, KdfSchedule::OneAfterAnother}) {
        EXPECT_THROW(derive_keys("pw", salts, schedule), CryptoError);
    }
}

TEST(KdfResourcesProbe, ReadsThisMachine) {
    const KdfResources r = probe_kdf_resources();
    EXPECT_GE(r.cores, 1u);
    EXPECT_GT(r.available_memory, 0u); // Linux has /proc/meminfo
}

} // namespace
} // namespace vesparo
