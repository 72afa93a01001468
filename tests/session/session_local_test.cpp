// The session manager's local side: file-name stems, per-user files, identity
// set-up and unlock, remember-me, device IDs. No relay involved.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "keygen.h"
#include "safe_filename.h"
#include "session.h"
#include "session_test_support.h"
#include "sodium_wrapper.h"
#include "vault_error.h"

namespace vesparo::test {
namespace {

// Checks what a session does on disk and in memory without a connection. A user ID is reduced to a
// stem that names the files in the data folder; sign-up writes the vault and the salt there. A
// second GuiSession for the same user plays the next start of the program and must get its keys
// back from those files. The session tests run in a temporary home, so they may write or empty the
// files directly.
struct StemCase {
    const char* user_id;
    const char* stem;
};

class SafeFilenameTest : public ::testing::TestWithParam<StemCase> {};

TEST_P(SafeFilenameTest, KeepsLettersNumbersDashUnderscore) {
    EXPECT_EQ(_safe_filename(GetParam().user_id), GetParam().stem);
}

// In a.b/c the dot and the slash are dropped, which leaves abc. Where nothing is left, as with
// three dots or an empty ID, the stem is user. In \x80x the escape ends before the x, since x is
// not a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SafeFilenameTest,
    ::testing::Values(StemCase{"alice_01-x", "alice_01-x"}, StemCase{"a.b/c", "abc"},
                      StemCase{"bob smith!", "bobsmith"}, StemCase{"../../etc/passwd", "etcpasswd"},
                      StemCase{"Zoë", "Zoë"}, StemCase{"Дмитрий", "Дмитрий"},
                      StemCase{"用户٣", "用户٣"}, // CJK letters, Arabic-Indic digit
                      StemCase{"\xF0\x9D\x90\x80x", "\xF0\x9D\x90\x80x"}, // U+1D400, beyond BMP
                      StemCase{"hi\xF0\x9F\x98\x80", "hi"},               // emoji is not a letter
                      StemCase{"...", "user"}, StemCase{"", "user"},
                      StemCase{"\xFF\xFE", "user"})); // invalid UTF-8 leaves nothing

class SessionLocalTest : public TempHomeTest {};

TEST_F(SessionLocalTest, ConstructionTouchesNothingAndNamesFilesByStem) {
    GuiSession s("a.b/c");
    EXPECT_FALSE(std::filesystem::exists(home / ".lumetra"));
    EXPECT_EQ(s.data_dir, home / ".lumetra");
    EXPECT_EQ(s.vault_path, home / ".lumetra" / "abc_vault.json");
    EXPECT_EQ(s.device_id_path, home / ".lumetra" / "abc_device_id.txt");
    EXPECT_EQ(s.store().sessions_path(), home / ".lumetra" / "abc_sessions.json");
    EXPECT_EQ(s.store().salt_path(), home / ".lumetra" / "abc_sessions_salt.bin");
    EXPECT_FALSE(s.device_id);
    EXPECT_FALSE(s.private_keys);
    EXPECT_EQ(s.relay_client(), nullptr);
    EXPECT_EQ(s.link_status().state, LinkState::Connecting);
    EXPECT_TRUE(s.ratchet_sessions().empty());
    EXPECT_FALSE(s.on_message);
}

// The data folder holds the vault, the sessions and their salts: owner-only
// from the start, whichever write makes it, also under a permissive umask.
TEST_F(SessionLocalTest, DataFolderIsMadeOwnerOnly) {
    // A umask of 0 removes no permission bits, so a folder made with default rights would come out
    // as 0777. It holds for the whole process, hence the restore at the end.
    const mode_t old_mask = ::umask(0);
    for (int step = 0; step < 2; ++step) {
        // Each round starts with a folder that does not exist: in round 0 sign-up makes it, in
        // round 1 a device ID saved without an identity.
        const auto dir = home / (step == 0 ? "signup" : "device") / "data";
        GuiSessionOptions o;
        o.data_dir = dir;
        GuiSession s("alice", false, o);
        if (step == 0) {
            s.setup_new_identity("pw");
        } else {
            s.save_device_id("dev");
        }
        ASSERT_TRUE(std::filesystem::is_directory(dir));
        // The mask leaves the nine access bits, so a set-group-ID bit taken from the parent does
        // not matter; owner_all is 0700.
        EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << step;
    }
    ::umask(old_mask);
}

TEST_F(SessionLocalTest, SameStemSharesFiles) {
    // Both IDs reduce to bobsmith: the dot and the space are dropped.
    GuiSession a("bob.smith");
    GuiSession b("bob smith");
    EXPECT_EQ(a.vault_path, b.vault_path);
}

TEST_F(SessionLocalTest, SignUpWritesVaultAndSaltThenLogInUnlocks) {
    nlohmann::ordered_json registration;
    {
        GuiSession s("alice");
        registration = s.setup_new_identity(std::string("pw"));
        EXPECT_TRUE(std::filesystem::exists(s.vault_path));
        EXPECT_TRUE(std::filesystem::exists(s.store().salt_path()));
        EXPECT_EQ(registration["one_time_prekeys"].size(), 100u);
        EXPECT_EQ(s.rebuild_public_registration(), registration);
        EXPECT_EQ(s.my_identity_x25519_pub_b64(), registration["identity_pubkey"]);
    }
    GuiSession again("alice");
    // The public key comes from the unlocked keys, so there is none to give before the unlock.
    EXPECT_THROW(again.my_identity_x25519_pub_b64(), Error);
    try {
        again.unlock_existing_identity("wrong");
        ADD_FAILURE() << "wrong passphrase accepted";
    } catch (const VaultError& e) {
        EXPECT_STREQ(e.what(), "wrong passphrase or corrupted vault");
    }
    // A failed unlock must leave no keys behind, and the same object can then be unlocked with the
    // right passphrase.
    EXPECT_FALSE(again.private_keys);
    again.unlock_existing_identity("pw");
    EXPECT_EQ(again.rebuild_public_registration(), registration);

    GuiSession nobody("nobody");
    try {
        nobody.unlock_existing_identity("pw");
        ADD_FAILURE() << "unlock without a vault succeeded";
    } catch (const VaultError& e) {
        EXPECT_STREQ(e.what(), "no vault found on this device");
    }
}

TEST_F(SessionLocalTest, RebuiltRegistrationWithoutOneTimeKeysHasEmptyList) {
    GuiSession s("carol");
    const auto original = s.setup_new_identity(std::string("pw"));
    // Leaves keys that lack this entry: the rebuild must then give an empty list, not null or a
    // missing field.
    s.private_keys->erase("one_time_prekeys_public");
    const auto rebuilt = s.rebuild_public_registration();
    EXPECT_EQ(rebuilt["one_time_prekeys"], nlohmann::ordered_json::array());
    EXPECT_EQ(rebuilt["signed_prekey_sig"], original["signed_prekey_sig"]);
}

TEST_F(SessionLocalTest, AnonymousWritesNothing) {
    std::filesystem::create_directories(home / ".lumetra");
    { std::ofstream(home / ".lumetra" / "anon_1_device_id.txt") << "dev-9"; }
    // The file just written has this session's stem, so it would be found if an anonymous session
    // looked.
    GuiSession s("anon_1", true);
    const auto registration = s.setup_new_identity(std::nullopt);
    EXPECT_EQ(registration.size(), 5u);
    EXPECT_TRUE(s.private_keys);
    EXPECT_FALSE(std::filesystem::exists(s.vault_path));
    EXPECT_FALSE(s.store().is_unlocked());
    EXPECT_FALSE(s.load_device_id());
    s.save_device_id("dev-1");
    EXPECT_EQ(s.device_id, "dev-1");
    // The new ID went into the field alone; the file still has what was written above.
    EXPECT_EQ(read_text(s.device_id_path), "dev-9");
}

TEST_F(SessionLocalTest, DeviceIdFileRoundTripAndTrim) {
    GuiSession s("dave");
    EXPECT_FALSE(s.load_device_id());
    s.save_device_id("dev-42");
    EXPECT_EQ(s.device_id, "dev-42");
    EXPECT_EQ(read_text(s.device_id_path), "dev-42"); // no line end
    GuiSession fresh("dave");
    EXPECT_EQ(fresh.load_device_id(), "dev-42");
    EXPECT_FALSE(fresh.device_id); // loading does not set it

    { std::ofstream(s.device_id_path, std::ios::trunc) << "  dev-7 \n"; }
    EXPECT_EQ(fresh.load_device_id(), "dev-7");
    { std::ofstream(s.device_id_path, std::ios::trunc); }
    // An emptied file gives an empty string, unlike a missing one, which gives no value.
    EXPECT_EQ(fresh.load_device_id(), "");
}

TEST_F(SessionLocalTest, RememberMeRoundTripAndLogout) {
    auto keystore = install_fake_android_keystore();
    {
        GuiSession s("erin");
        s.setup_new_identity(std::string("pw"));
        // Written as an earlier run of the program would have.
        SessionStore store(s.store().sessions_path(), s.store().salt_path());
        // Same passphrase and salt file as the session's own store, or the later unlock could not
        // read what is saved here.
        store.unlock("pw");
        store.save({{"peer", sample_ratchet_state()}});
    }
    GuiSession s("erin");
    EXPECT_FALSE(s.has_remembered_login());
    // Having nothing remembered is an ordinary case: the answer is false, not an exception.
    EXPECT_FALSE(s.try_auto_login());
    s.unlock_existing_identity("pw", true);
    EXPECT_TRUE(s.has_remembered_login());

    GuiSession later("erin");
    ASSERT_TRUE(later.try_auto_login());
    EXPECT_TRUE(later.private_keys);
    // Auto-login opens the session store as well, without the passphrase being given.
    ASSERT_TRUE(later.ratchet_sessions().count("peer") == 1);

    later.logout();
    EXPECT_FALSE(later.private_keys);
    EXPECT_FALSE(later.has_remembered_login());
    EXPECT_TRUE(later.ratchet_sessions().count("peer") == 1); // kept in memory
    GuiSession after("erin");
    EXPECT_FALSE(after.try_auto_login());
    // Logout drops the remembered login but leaves the vault, so the passphrase still works.
    after.unlock_existing_identity("pw");
    EXPECT_TRUE(after.private_keys);
}

TEST_F(SessionLocalTest, RememberMeWithoutKeystoreFailsAfterUnlock) {
    {
        GuiSession s("fay");
        s.setup_new_identity(std::string("pw"));
    }
    unsetenv("ANDROID_ARGUMENT");
    GuiSession s("fay");
    try {
        s.unlock_existing_identity("pw", true);
        ADD_FAILURE() << "remember-me without a key store succeeded";
    } catch (const Error& e) {
        // The platform's name is asked at run time, so the expected text fits the system the test
        // runs on.
        EXPECT_EQ(std::string(e.what()),
                  "no platform keystore wiring for '" + current_platform() + "'");
    }
    EXPECT_TRUE(s.private_keys); // the unlock itself took effect
}

TEST_F(SessionLocalTest, PassThroughsFailBeforeConnect) {
    GuiSession s("gil");
    // No relay client exists before connect(), so these calls must throw. An exception inside a
    // coroutine is kept in its task until that is awaited, which is why run_task() is within the
    // check.
    EXPECT_THROW(run_task(s.list_contacts()), Error);
    EXPECT_THROW(run_task(s.send_rtc_signal("offer", "x", "{}")), Error);
}

} // namespace
} // namespace vesparo::test
