/*
 * Checks how the platform name follows from two environment variables, and how wrapping and
 * unwrapping a vault key is routed to the backend set for a name. The backends are fakes that a
 * test installs before it wraps. A name without a backend must end in one plain error text for
 * both directions, while a backend that has lost its key reports a VaultError.
 */
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform_keystore.h"
#include "storage_test_util.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using test::error_of;
using test::StorageTest;

// Sets or clears an environment variable for the scope, restoring it afterwards.
class ScopedEnv {
public:
    // Keeps only the pointer to the name, which must outlive the object; the callers pass
    // literals. The old value is copied, because setenv may invalidate the string that getenv
    // returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        // A variable that did not exist is removed again and not set to "", since an empty value
        // still counts as present to current_platform.
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A null value means that the variable is unset, "" that it is set but empty. Either variable
// being present is enough for "android".
struct PlatformCase {
    const char* name;
    const char* android_private;
    const char* android_argument;
    const char* expected;
};
void PrintTo(const PlatformCase& c, std::ostream* os) {
    *os << c.name;
}

class CurrentPlatform : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(CurrentPlatform, FollowsTheEnvironment) {
    const auto& c = GetParam();
    ScopedEnv a("ANDROID_PRIVATE", c.android_private);
    ScopedEnv b("ANDROID_ARGUMENT", c.android_argument);
    EXPECT_EQ(current_platform(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Env, CurrentPlatform,
                         ::testing::Values(PlatformCase{"Neither", nullptr, nullptr, "linux"},
                                           PlatformCase{"EmptyArgument", nullptr, "", "android"},
                                           PlatformCase{"PrivateSet", "/data/data/app", nullptr,
                                                        "android"},
                                           PlatformCase{"Both", "", "x", "android"}),
                         [](const auto& info) { return std::string(info.param.name); });

class KeystoreDispatch : public StorageTest {};

TEST_F(KeystoreDispatch, NamesWithoutWiringFailWithPlainError) {
    // With a working backend in place, a name that wrongly fell through to it would be noticed.
    install_android_keystore();
    const Bytes key(32, 7);
    // "linux" is a name current_platform returns, yet it has no wiring; "Android" shows that case
    // matters.
    for (const std::string name : {"unsupported", "linux", "", "Android"}) {
        const std::string expected = "no platform keystore wiring for '" + name + "'";
        // Round 0 wraps and round 1 unwraps; both must give the same text.
        for (int op = 0; op < 2; ++op) {
            try {
                if (op == 0)
                    wrap_vault_key_with_platform_keystore(key, name);
                else
                    unwrap_vault_key_with_platform_keystore(Bytes(60, 1), name);
                ADD_FAILURE() << "no error for '" << name << "'";
            } catch (const VaultError&) {
                // This handler stands before the one for Error so that a VaultError is told apart
                // from a plain one.
                ADD_FAILURE() << "a VaultError for '" << name << "'";
            } catch (const Error& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
    // Known platforms without a backend in this build fail the same way.
    EXPECT_EQ(error_of<Error>([&] { wrap_vault_key_with_platform_keystore(key, "windows"); }),
              "no platform keystore wiring for 'windows'");
}

TEST_F(KeystoreDispatch, OnlyKnownPlatformsTakeBackends) {
    EXPECT_THROW(
        set_platform_keystore("unsupported", std::make_shared<test::FakeAndroidKeystore>()), Error);
    // The refused registration must leave nothing behind, so the name still has no backend.
    EXPECT_EQ(
        error_of<Error>([] { wrap_vault_key_with_platform_keystore(Bytes(32), "unsupported"); }),
        "no platform keystore wiring for 'unsupported'");
}

TEST_F(KeystoreDispatch, EachNameReachesItsOwnBackend) {
    SKIP_WITHOUT_AES_GCM();
    auto android = install_android_keystore();
    auto windows = std::make_shared<test::FakeAndroidKeystore>();
    set_platform_keystore("windows", windows);
    const Bytes key = random_bytes(32);
    const Bytes w = wrap_vault_key_with_platform_keystore(key, "windows");
    EXPECT_EQ(windows->wraps, 1);
    // The counters show which backend did the work; a round trip alone would also succeed if both
    // names led to the same one.
    EXPECT_EQ(android->wraps, 0);
    EXPECT_EQ(unwrap_vault_key_with_platform_keystore(w, "windows"), key);
    // Each backend has its own key: the other one cannot open the blob.
    wrap_vault_key_with_platform_keystore(key, "android");
    EXPECT_THROW(unwrap_vault_key_with_platform_keystore(w, "android"), Error);
}

TEST_F(KeystoreDispatch, AndroidLikeWrappingIsSixtyBytesAndRoundTrips) {
    SKIP_WITHOUT_AES_GCM();
    auto ks = install_android_keystore();
    const Bytes key = random_bytes(32);
    const Bytes w1 = wrap_vault_key_with_platform_keystore(key, "android");
    const Bytes w2 = wrap_vault_key_with_platform_keystore(key, "android");
    // AES-GCM adds a 12-byte IV and a 16-byte tag to the 32-byte key: 12 + 32 + 16 = 60.
    EXPECT_EQ(w1.size(), 60u);
    EXPECT_NE(w1, w2); // a fresh IV per wrap
    EXPECT_EQ(unwrap_vault_key_with_platform_keystore(w1, "android"), key);
    EXPECT_EQ(unwrap_vault_key_with_platform_keystore(w2, "android"), key);

    Bytes tampered = w1;
    // One flipped bit is enough for the tag check to fail.
    tampered[20] ^= 1;
    EXPECT_THROW(unwrap_vault_key_with_platform_keystore(tampered, "android"), Error);

    ks->forget_key();
    // w1 was opened with this backend above, so the missing key is the only cause left.
    EXPECT_EQ(error_of<VaultError>([&] { unwrap_vault_key_with_platform_keystore(w1, "android"); }),
              "Android Keystore key missing (app data cleared or uninstalled/reinstalled)");
}

} // namespace
} // namespace vesparo
