/*
 * Exercises an encrypted vault file from creation to unlock, then the remember-me blob beside it
 * that opens the vault without a passphrase. The fixture supplies a path and a random bundle;
 * create writes the bundle to disk, unlock reads it back, and the checks compare JSON dumps. A
 * table of failure cases damages a newly made vault and separates VaultError from plain Error. The
 * remember-me tests go through the key-store backend registered for a platform name, so the vault
 * must be created and a backend installed before save_remember_me can succeed.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "atomic_file.h"
#include "keygen.h"
#include "storage_test_util.h"
#include "vault.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;
using test::error_of;
using test::file_text;
using test::mode_bits;
using test::stdout_of;

const char* const PASS = "correct horse battery staple";
const char* const NO_WIRING = "no platform keystore wiring for 'unsupported'";
// Prefix of the logged line; the message of the caught exception and a newline follow it.
const char* const AUTO_FAIL = "[vault] auto-unlock failed, falling back to manual login: ";

// The values are independent random bytes, not matching key pairs, which is enough because the
// tests compare the bundle only as JSON text. Two calls give different bundles, so a test can tell
// a replaced vault from the old one.
ordered_json small_bundle() {
    ordered_json b = ordered_json::object();
    b["identity_ed25519_private"] = b64(random_bytes(32));
    b["identity_x25519_private"] = b64(random_bytes(32));
    b["signed_prekey_private"] = b64(random_bytes(32));
    b["signed_prekey_public"] = b64(random_bytes(32));
    b["one_time_prekeys_private"] = ordered_json::array({b64(random_bytes(32))});
    b["one_time_prekeys_public"] = ordered_json::array({b64(random_bytes(32))});
    return b;
}

class VaultTest : public test::StorageTest {
protected:
    // The base SetUp has to run first, since it creates dir and lowers the KDF limits that create
    // and unlock run under.
    void SetUp() override {
        StorageTest::SetUp();
        // Neither nested nor folder exists yet, so whatever writes first must create the missing
        // parents.
        path = dir / "nested" / "folder" / "alice_vault.json";
        bundle = small_bundle();
    }
    ordered_json read_doc() const { return ordered_json::parse(file_text(path)); }
    void write_doc(const ordered_json& doc) const { write_file_atomic(path, doc.dump()); }

    fs::path path;
    ordered_json bundle;
};

TEST_F(VaultTest, CreateThenUnlockReturnsTheBundle) {
    Vault v(path);
    EXPECT_FALSE(v.exists());
    v.create(PASS, bundle);
    EXPECT_TRUE(v.exists());
    // A second Vault object does the unlock, so the bundle has to come from the file and not from
    // anything v still holds.
    const ordered_json back = Vault(path).unlock(PASS);
    EXPECT_EQ(back.dump(), bundle.dump()); // member order survives too
}

TEST_F(VaultTest, FileIsOneLineWithFourKeysInOrderAndOwnerOnly) {
    // With a umask of 077 even a file opened as 0666 would end up 0600 and the mode check below
    // would prove nothing. The old value is put back right after create because the umask belongs
    // to the whole process.
    const mode_t old = ::umask(0); // the mode must not depend on the umask
    Vault(path).create(PASS, bundle);
    ::umask(old);
    const std::string text = file_text(path);
    const ordered_json doc = ordered_json::parse(text);
    const std::string salt = doc.at("salt"), blob = doc.at("blob");
    // Comparing the raw text catches extra members, a changed order and added whitespace, which a
    // comparison of parsed documents could miss.
    EXPECT_EQ(text, R"({"version":1,"kdf":"argon2id","salt":")" + salt + R"(","blob":")" + blob +
                        R"("})");
    EXPECT_EQ(unb64(salt).size(), 16u);
    // The decoded blob is exactly 40 bytes longer than the compact dump, so the bundle is neither
    // padded nor compressed: a 440-byte dump would give 480 bytes.
    EXPECT_EQ(unb64(blob).size(), 24 + bundle.dump().size() + 16);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(mode_bits(path), 0600u);
    // Nothing but the vault is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(VaultTest, EveryCreateDrawsAFreshSaltAndReplacesTheVault) {
    Vault v(path);
    v.create(PASS, bundle);
    const std::string first_salt = read_doc()["salt"];
    const ordered_json second = small_bundle();
    v.create("another passphrase", second);
    EXPECT_NE(read_doc()["salt"].get<std::string>(), first_salt);
    // The old passphrase must stop working once the vault is replaced, even through the same Vault
    // object.
    EXPECT_EQ(error_of<VaultError>([&] { v.unlock(PASS); }), "wrong passphrase or corrupted vault");
    EXPECT_EQ(v.unlock("another passphrase").dump(), second.dump());
}

// Unlock succeeds with both members altered, so their stored values neither choose the key
// derivation nor take part in authenticating the blob.
TEST_F(VaultTest, VersionAndKdfAreNotRead) {
    Vault v(path);
    v.create(PASS, bundle);
    ordered_json doc = read_doc();
    doc["version"] = 2;
    doc["kdf"] = "scrypt";
    write_doc(doc);
    EXPECT_EQ(v.unlock(PASS).dump(), bundle.dump());
}

TEST_F(VaultTest, EmptyPassphraseWorksLikeAnyOther) {
    Vault v(path);
    v.create("", bundle);
    EXPECT_EQ(v.unlock("").dump(), bundle.dump());
    // A single space differs from the empty passphrase, so passphrases are not trimmed.
    EXPECT_THROW(v.unlock(" "), VaultError);
}

// How unlock fails. A VaultError is for what the user can act on; a damaged file
// that is not even a vault reaches the caller as the parser's or decoder's error.
struct UnlockFailure {
    const char* name;
    std::function<void(const fs::path&)> damage; // applied after create
    // PASS opens the undamaged vault, so in rows that use it the failure comes from the damage
    // alone.
    const char* passphrase;
    bool vault_error;
    // Rows with vault_error false leave this empty, and the test then asks only for some non-empty
    // message.
    const char* message; // exact for VaultError
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const UnlockFailure& c, std::ostream* os) {
    *os << c.name;
}

class VaultUnlockFailure : public VaultTest, public ::testing::WithParamInterface<UnlockFailure> {};

// Changes one part of an intact vault and keeps the order of the other members. The file must
// still parse, so damage that breaks the JSON itself is written directly instead.
void edit(const fs::path& p, const std::function<void(ordered_json&)>& f) {
    ordered_json doc = ordered_json::parse(file_text(p));
    f(doc);
    write_file_atomic(p, doc.dump());
}

TEST_P(VaultUnlockFailure, FailsWithTheRightKindAndMessage) {
    const auto& c = GetParam();
    Vault v(path);
    v.create(PASS, bundle);
    c.damage(path);
    // C++ takes the first handler that matches, and the Error handler would also accept a derived
    // type, so VaultError is listed first. An exception of neither type escapes and GoogleTest
    // fails the case.
    try {
        v.unlock(c.passphrase);
        ADD_FAILURE() << "unlock succeeded";
    } catch (const VaultError& e) {
        EXPECT_TRUE(c.vault_error) << "unexpected VaultError: " << e.what();
        EXPECT_STREQ(e.what(), c.message);
    } catch (const Error& e) {
        EXPECT_FALSE(c.vault_error) << "plain error instead of VaultError: " << e.what();
        EXPECT_STRNE(e.what(), "");
    }
}

// Shared by a mistyped passphrase and by damage that shows up only on decryption, so the message
// does not tell the user which of the two happened.
const char* const WRONG = "wrong passphrase or corrupted vault";

INSTANTIATE_TEST_SUITE_P(
    Cases, VaultUnlockFailure,
    ::testing::Values(
        UnlockFailure{"MissingFile", [](const fs::path& p) { fs::remove(p); }, PASS, true,
                      "no vault found on this device"},
        UnlockFailure{"WrongPassphrase", [](const fs::path&) {}, "correct horse battery stapler",
                      true, WRONG},
        UnlockFailure{"OneBlobByteChanged",
                      [](const fs::path& p) {
                          edit(p, [](ordered_json& d) {
                              Bytes blob = unb64(d["blob"].get<std::string>());
                              // The middle byte lies inside the encrypted bundle, clear of the 24
                              // leading and 16 trailing bytes. XOR with 1 is certain to change it,
                              // while storing a fixed value could match what was there.
                              blob[blob.size() / 2] ^= 0x01;
                              d["blob"] = b64(blob);
                          });
                      },
                      PASS, true, WRONG},
        UnlockFailure{"BlobTooShortToHoldATag",
                      [](const fs::path& p) {
                          // These 20 bytes are valid base64 but fewer than the 40 that even an
                          // empty bundle would need, so decoding works and the failure belongs to
                          // decryption.
                          edit(p, [](ordered_json& d) { d["blob"] = b64(Bytes(20, 0)); });
                      },
                      PASS, true, WRONG},
        UnlockFailure{"OtherVaultsSalt",
                      [](const fs::path& p) {
                          // The replacement has the right length, so key derivation runs normally
                          // and yields a different key, just as a wrong passphrase would.
                          edit(p, [](ordered_json& d) { d["salt"] = b64(random_bytes(16)); });
                      },
                      PASS, true, WRONG},
        UnlockFailure{"TruncatedFile",
                      [](const fs::path& p) {
                          // The text is copied out before the file is overwritten, and t outlives
                          // the view into it. Half of the one-line document has no closing brace,
                          // so parsing fails before any decryption.
                          const std::string t = file_text(p);
                          write_file_atomic(p, std::string_view(t).substr(0, t.size() / 2));
                      },
                      PASS, false, ""},
        UnlockFailure{"EmptyFile", [](const fs::path& p) { write_file_atomic(p, ""); }, PASS, false,
                      ""},
        UnlockFailure{"NotJson", [](const fs::path& p) { write_file_atomic(p, "not a vault"); },
                      PASS, false, ""},
        UnlockFailure{"NoSalt",
                      [](const fs::path& p) { edit(p, [](ordered_json& d) { d.erase("salt"); }); },
                      PASS, false, ""},
        UnlockFailure{"NoBlob",
                      [](const fs::path& p) { edit(p, [](ordered_json& d) { d.erase("blob"); }); },
                      PASS, false, ""},
        UnlockFailure{
            "BlobNotBase64",
            [](const fs::path& p) { edit(p, [](ordered_json& d) { d["blob"] = "abc"; }); }, PASS,
            false, ""},
        UnlockFailure{"SaltNot16Bytes",
                      [](const fs::path& p) {
                          // One byte short of the required 16, so this fails as a malformed file
                          // and not as a wrong passphrase.
                          edit(p, [](ordered_json& d) { d["salt"] = b64(Bytes(15, 1)); });
                      },
                      PASS, false, ""},
        UnlockFailure{"SaltIsANumber",
                      [](const fs::path& p) { edit(p, [](ordered_json& d) { d["salt"] = 5; }); },
                      PASS, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VaultTest, RememberPathDropsTheLastExtension) {
    // The name is the stem plus _remember.bin: a.b.json loses .json but keeps .b, and plain has
    // nothing to lose. No file is needed, as only the path is computed.
    EXPECT_EQ(Vault(dir / "x_vault.json")._remember_path(), dir / "x_vault_remember.bin");
    EXPECT_EQ(Vault(dir / "a.b.json")._remember_path(), dir / "a.b_remember.bin");
    EXPECT_EQ(Vault(dir / "plain")._remember_path(), dir / "plain_remember.bin");
}

TEST_F(VaultTest, RememberMeOpensTheVaultWithoutPassphrase) {
    SKIP_WITHOUT_AES_GCM();
    auto ks = install_android_keystore();
    Vault v(path);
    v.create(PASS, bundle);
    EXPECT_FALSE(v.has_remember_me());
    v.save_remember_me(PASS, "android");
    ASSERT_TRUE(v.has_remember_me());
    // The fake key store adds a 12-byte IV and a 16-byte tag, so 60 bytes means that 32 bytes were
    // wrapped.
    EXPECT_EQ(fs::file_size(v._remember_path()), 60u); // raw wrapped bytes, no encoding

    std::optional<ordered_json> got;
    // A new Vault object shows that the files and the key store are enough. The empty output shows
    // that success logs nothing.
    EXPECT_EQ(stdout_of([&] { got = Vault(path).try_auto_unlock("android"); }), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->dump(), bundle.dump());

    v.clear_remember_me();
    EXPECT_FALSE(v.has_remember_me());
    EXPECT_TRUE(v.exists());
}

TEST_F(VaultTest, AutoUnlockFailuresAreLoggedAndGiveAbsent) {
    SKIP_WITHOUT_AES_GCM();
    auto ks = install_android_keystore();
    Vault v(path);
    v.create(PASS, bundle);
    v.save_remember_me(PASS, "android");

    // A new vault over the old one: the blob's key no longer opens it.
    v.create(PASS, bundle);
    std::optional<ordered_json> got;
    // The passphrase is the same, but create drew a fresh salt, so the key held in the blob
    // belongs to the previous vault.
    std::string out = stdout_of([&] { got = v.try_auto_unlock("android"); });
    EXPECT_FALSE(got.has_value());
    // rfind with position 0 is a starts-with test. The rest of the line is left open here, and the
    // newline count below holds the log to a single line.
    EXPECT_EQ(out.rfind(AUTO_FAIL, 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_TRUE(v.has_remember_me()); // the blob stays

    // Saving again replaces the stale blob with one that fits the current vault, so the next
    // failure can come only from the forgotten key.
    v.save_remember_me(PASS, "android");
    ks->forget_key();
    out = stdout_of([&] { got = v.try_auto_unlock("android"); });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(out,
              std::string(AUTO_FAIL) +
                  "Android Keystore key missing (app data cleared or uninstalled/reinstalled)\n");

    // Blob and vault are both present here, so the attempt gets as far as the platform lookup and
    // logs its error.
    out = stdout_of([&] { got = v.try_auto_unlock("unsupported"); });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(out, std::string(AUTO_FAIL) + NO_WIRING + "\n");
}

TEST_F(VaultTest, AutoUnlockWithAMissingFileIsSilent) {
    Vault v(path);
    write_file_atomic(v._remember_path(), std::string(60, 'x')); // blob but no vault
    // Starting with a value makes the later check meaningful: the result is absent only if the
    // call returned it so.
    std::optional<ordered_json> got = ordered_json::object();
    // Reaching the key store with this platform name would log the missing wiring, so silence
    // shows that the absent file is noticed first.
    EXPECT_EQ(stdout_of([&] { got = v.try_auto_unlock("unsupported"); }), "");
    EXPECT_FALSE(got.has_value());

    fs::remove(v._remember_path()); // vault but no blob
    v.create(PASS, bundle);
    got = ordered_json::object();
    EXPECT_EQ(stdout_of([&] { got = v.try_auto_unlock("unsupported"); }), "");
    EXPECT_FALSE(got.has_value());
}

TEST_F(VaultTest, RememberMeOnUnsupportedPlatformWritesNothing) {
    Vault v(path);
    v.create(PASS, bundle);
    try {
        v.save_remember_me(PASS, "unsupported");
        ADD_FAILURE() << "no error";
    } catch (const VaultError& e) {
        ADD_FAILURE() << "VaultError: " << e.what();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), NO_WIRING);
    }
    // The failed save must not leave a blob behind, or later logins would try an auto-unlock that
    // cannot work.
    EXPECT_FALSE(v.has_remember_me());
    EXPECT_FALSE(fs::exists(v._remember_path()));
}

TEST_F(VaultTest, RememberMeWithoutVaultIsAPlainError) {
    Vault v(path);
    // This call proves that something is thrown, which the try block below would not notice. The
    // second call then rules out VaultError, which EXPECT_THROW would accept if it derives from
    // Error.
    EXPECT_THROW(v.save_remember_me(PASS, "unsupported"), Error);
    try {
        v.save_remember_me(PASS, "unsupported");
    } catch (const VaultError&) {
        ADD_FAILURE() << "a missing vault here is a file error, not a VaultError";
    } catch (const Error&) {
    }
}

TEST_F(VaultTest, ClearRememberMeWithoutBlobDoesNothing) {
    Vault v(path);
    // Not even the parent folder exists at this point, so clearing has to tolerate that as well as
    // the missing blob.
    EXPECT_EQ(stdout_of([&] { v.clear_remember_me(); }), "");
    EXPECT_FALSE(v.has_remember_me());
}

} // namespace
} // namespace vesparo
