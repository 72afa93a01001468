#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>
#include <sodium.h>

#include "sodium_wrapper.h"
#include "test_util.h"

namespace vesparo {
namespace {

using test::byte_range;
using test::from_hex;
using test::to_bytes;

struct HkdfCase {
    const char* name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    size_t length;
    const char* okm_hex;
};

class HkdfRfc5869 : public ::testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfRfc5869, Reproduces) {
    const auto& c = GetParam();
    EXPECT_EQ(hkdf(c.ikm, c.salt, c.info, c.length), from_hex(c.okm_hex));
}

INSTANTIATE_TEST_SUITE_P(
    Sha256, HkdfRfc5869,
    ::testing::Values(
        HkdfCase{"Case1", Bytes(22, 0x0b), byte_range(0x00, 0x0c), byte_range(0xf0, 0xf9), 42,
                 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b88718"
                 "5865"},
        HkdfCase{"Case2", byte_range(0x00, 0x4f), byte_range(0x60, 0xaf), byte_range(0xb0, 0xff),
                 82,
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac78272"
                 "71cb41c65e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f"
                 "1d87"},
        HkdfCase{"Case3",
                 Bytes(22, 0x0b),
                 {},
                 {},
                 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a"
                 "96c8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Hkdf, LongerOutputExtendsShorterAndZeroSaltEqualsEmpty) {
    const Bytes ikm = random_bytes(32);
    const Bytes info = to_bytes("Lumetra_Ratchet_v1");
    const Bytes salt = random_bytes(32);
    const Bytes k32 = hkdf(ikm, salt, info, 32);
    const Bytes k64 = hkdf(ikm, salt, info, 64);
    ASSERT_EQ(k64.size(), 64u);
    EXPECT_EQ(Bytes(k64.begin(), k64.begin() + 32), k32);
    EXPECT_TRUE(hkdf(ikm, salt, info, 0).empty());
    EXPECT_EQ(hkdf(ikm, Bytes(32, 0), info, 32), hkdf(ikm, {}, info, 32));
    // A one-byte salt is a one-byte HMAC key, distinct from its zero-padded form's neighbours.
    EXPECT_NE(hkdf(ikm, Bytes{0x01}, info, 32), hkdf(ikm, Bytes{0x02}, info, 32));
}

TEST(Hkdf, LimitIs255Blocks) {
    const Bytes ikm = random_bytes(32);
    const Bytes max = hkdf(ikm, {}, {}, 8160);
    EXPECT_EQ(max.size(), 8160u);
    EXPECT_EQ(Bytes(max.begin(), max.begin() + 100), hkdf(ikm, {}, {}, 100));
    EXPECT_THROW(hkdf(ikm, {}, {}, 8161), CryptoError);
}

// Cheap Argon2id limits for everything except the one test on the real ones.
class VaultKey : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = kdf_limits();
        set_kdf_limits({crypto_pwhash_argon2id_OPSLIMIT_MIN, 8u * 1024u * 1024u});
    }
    void TearDown() override { set_kdf_limits(saved_); }
    KdfLimits saved_{};
};

TEST_F(VaultKey, IsArgon2id13OverTheGivenSalt) {
    const Bytes salt = random_bytes(16);
    const auto [key, used] = derive_vault_key("correct horse", salt);
    EXPECT_EQ(used, salt);
    ASSERT_EQ(key.size(), 32u);

    const std::string pw = "correct horse";
    Bytes expected(32);
    ASSERT_EQ(crypto_pwhash(expected.data(), expected.size(), pw.data(), pw.size(), salt.data(),
                            kdf_limits().opslimit, kdf_limits().memlimit,
                            crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(key, expected);
    EXPECT_EQ(derive_vault_key("correct horse", salt).first, key);
    EXPECT_NE(derive_vault_key("correct horsf", salt).first, key);
}

TEST_F(VaultKey, FreshSaltsWhenNoneGivenAndEmptyPassphraseWorks) {
    const auto [k1, s1] = derive_vault_key("pw");
    const auto [k2, s2] = derive_vault_key("pw");
    EXPECT_EQ(s1.size(), 16u);
    EXPECT_NE(s1, s2);
    EXPECT_NE(k1, k2);
    EXPECT_EQ(derive_vault_key("", s1).first.size(), 32u);
    EXPECT_EQ(derive_vault_key(std::string_view{}, s1).first, derive_vault_key("", s1).first);
}

TEST_F(VaultKey, RefusesSaltsOtherThan16Bytes) {
    EXPECT_THROW(derive_vault_key("pw", Bytes(15, 1)), CryptoError);
    EXPECT_THROW(derive_vault_key("pw", Bytes(17, 1)), CryptoError);
    EXPECT_THROW(derive_vault_key("pw", Bytes{}), CryptoError);
}

TEST(VaultKeyLimits, DefaultsAreSensitiveAndTooLowIsRefused) {
    EXPECT_EQ(sensitive_kdf_limits().opslimit, 4u);
    EXPECT_EQ(sensitive_kdf_limits().memlimit, size_t{1} << 30);
    EXPECT_THROW(set_kdf_limits({0, size_t{1} << 20}), CryptoError);
}

// The one derivation at the real cost: 4 passes over 1 GiB.
TEST(VaultKeySensitive, DerivesAtRealLimits) {
    const KdfLimits saved = kdf_limits();
    set_kdf_limits(sensitive_kdf_limits());
    const Bytes salt = from_hex("000102030405060708090a0b0c0d0e0f");
    const auto start = std::chrono::steady_clock::now();
    const auto [key, used] = derive_vault_key("vault passphrase", salt);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    set_kdf_limits(saved);
    std::printf("Argon2id SENSITIVE (4 passes, 1 GiB): %lld ms\n", static_cast<long long>(ms));

    EXPECT_EQ(used, salt);
    ASSERT_EQ(key.size(), 32u);
    // The limits are part of the key: cheap limits over the same input give another key.
    set_kdf_limits({crypto_pwhash_argon2id_OPSLIMIT_MIN, 8u * 1024u * 1024u});
    EXPECT_NE(derive_vault_key("vault passphrase", salt).first, key);
    set_kdf_limits(saved);
}

} // namespace
} // namespace vesparo
