/*
 * Checks that a newly bootstrapped device yields a private bundle and a public registration with
 * fixed member names, order and sizes, that the registration can be derived again from the bundle
 * alone, and that no private value shows up in it. The fixture's tests share one device, created
 * before the first of them and freed after the last, so they only read it; a test that needs an
 * incomplete bundle changes a copy. The last test calls the key generators directly, without that
 * device.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "keygen.h"
#include "storage_test_util.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;

// ordered_json keeps insertion order, so comparing this list with a vector checks the order of the
// members as well as their presence.
std::vector<std::string> keys_of(const ordered_json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items())
        out.push_back(k);
    return out;
}

class Keygen : public ::testing::Test {
protected:
    // Runs once for the suite rather than once per test, so a test that changed the device would
    // affect the ones after it.
    static void SetUpTestSuite() { device = new DeviceBootstrap(bootstrap_new_device()); }
    static void TearDownTestSuite() {
        delete device;
        device = nullptr;
    }
    static DeviceBootstrap* device;
};
DeviceBootstrap* Keygen::device = nullptr;

TEST_F(Keygen, RecordsHaveExactMembersInOrder) {
    const auto& bundle = device->private_bundle;
    const auto& reg = device->public_registration;
    EXPECT_EQ(keys_of(bundle),
              (std::vector<std::string>{"identity_ed25519_private", "identity_x25519_private",
                                        "signed_prekey_private", "signed_prekey_public",
                                        "one_time_prekeys_private", "one_time_prekeys_public"}));
    EXPECT_EQ(keys_of(reg),
              (std::vector<std::string>{"identity_pubkey", "identity_ed25519_pubkey",
                                        "signed_prekey", "signed_prekey_sig", "one_time_prekeys"}));
    EXPECT_EQ(bundle["one_time_prekeys_private"].size(), 100u);
    EXPECT_EQ(bundle["one_time_prekeys_public"].size(), 100u);
    EXPECT_EQ(reg["one_time_prekeys"].size(), 100u);
    // Padded base64 turns n bytes into 4 * ceil(n / 3) characters: a 64-byte Ed25519 signature
    // gives 88, and each 32-byte key below gives 44.
    EXPECT_EQ(reg["signed_prekey_sig"].get<std::string>().size(), 88u);
    for (const char* k : {"identity_ed25519_private", "identity_x25519_private",
                          "signed_prekey_private", "signed_prekey_public"})
        EXPECT_EQ(bundle[k].get<std::string>().size(), 44u) << k;
}

TEST_F(Keygen, SignatureCoversRawPrekeyBytesNotBase64) {
    const auto& reg = device->public_registration;
    const Bytes id_pub = unb64(reg["identity_ed25519_pubkey"].get<std::string>());
    const Bytes sig = unb64(reg["signed_prekey_sig"].get<std::string>());
    const std::string spk_text = reg["signed_prekey"].get<std::string>();
    EXPECT_TRUE(verify(id_pub, unb64(spk_text), sig));
    // The same key as its 44 base64 characters must not verify, which catches a signer that signs
    // the text form.
    EXPECT_FALSE(verify(id_pub, Bytes(spk_text.begin(), spk_text.end()), sig));
}

TEST_F(Keygen, OneTimePairsMatchIndexByIndex) {
    const auto& bundle = device->private_bundle;
    for (size_t i = 0; i < 100; ++i) {
        const Bytes priv = unb64(bundle["one_time_prekeys_private"][i].get<std::string>());
        // Recomputing the public half proves that index i of both arrays belongs to one pair; a
        // shuffled array would still have the right size.
        EXPECT_EQ(b64(x25519_public_from_private(priv)),
                  bundle["one_time_prekeys_public"][i].get<std::string>())
            << "index " << i;
        EXPECT_EQ(device->public_registration["one_time_prekeys"][i],
                  bundle["one_time_prekeys_public"][i]);
    }
}

TEST_F(Keygen, DerivedRegistrationEqualsCreatedByteForByte) {
    // dump() compares text, so member order counts too. The bundle holds no signature, so equality
    // also relies on Ed25519 being deterministic: signing the same prekey again gives the same
    // bytes.
    EXPECT_EQ(public_registration_from_bundle(device->private_bundle).dump(),
              device->public_registration.dump());
    // Also after a trip through JSON text, as when the bundle comes out of the vault.
    const ordered_json reread = ordered_json::parse(device->private_bundle.dump());
    EXPECT_EQ(public_registration_from_bundle(reread).dump(), device->public_registration.dump());
}

TEST_F(Keygen, RegistrationHoldsNoPrivateValue) {
    std::set<std::string> secrets;
    for (const auto& [k, v] : device->private_bundle.items()) {
        // These public halves are expected in the registration; counted as secrets they would make
        // the test fail.
        if (k == "signed_prekey_public" || k == "one_time_prekeys_public")
            continue;
        if (v.is_array())
            for (const auto& e : v)
                secrets.insert(e.get<std::string>());
        else
            secrets.insert(v.get<std::string>());
    }
    for (const auto& [k, v] : device->public_registration.items()) {
        if (v.is_array())
            for (const auto& e : v)
                EXPECT_FALSE(secrets.count(e.get<std::string>())) << k;
        else
            EXPECT_FALSE(secrets.count(v.get<std::string>())) << k;
    }
}

TEST_F(Keygen, BundleWithoutOneTimePublicKeysGivesEmptyArray) {
    ordered_json bundle = device->private_bundle;
    bundle.erase("one_time_prekeys_public");
    const ordered_json reg = public_registration_from_bundle(bundle);
    EXPECT_TRUE(reg["one_time_prekeys"].is_array());
    EXPECT_TRUE(reg["one_time_prekeys"].empty());
    // The signature covers the signed prekey only, so losing the one-time keys must not change it.
    EXPECT_EQ(reg["signed_prekey_sig"], device->public_registration["signed_prekey_sig"]);
}

TEST_F(Keygen, BundleLackingIdentityIsAPlainError) {
    ordered_json bundle = device->private_bundle;
    // Neither the Ed25519 public key nor the signature can be derived without this member.
    bundle.erase("identity_ed25519_private");
    EXPECT_THROW(public_registration_from_bundle(bundle), Error);
}

TEST(KeygenParts, SignedPrekeyAndCounts) {
    const IdentityKeys id = generate_identity_keys();
    EXPECT_EQ(ed25519_public_from_seed(id.ed25519_private), id.ed25519_public);
    EXPECT_EQ(x25519_public_from_private(id.x25519_private), id.x25519_public);
    EXPECT_NE(id.ed25519_private, id.x25519_private);

    const SignedPrekey spk = generate_signed_prekey(id);
    EXPECT_TRUE(verify(id.ed25519_public, spk.public_key, spk.signature));
    EXPECT_GT(spk.created_at, 1.6e9);

    // Zero is a valid count and gives an empty list, not an error.
    EXPECT_TRUE(generate_one_time_prekeys(0).empty());
    EXPECT_EQ(generate_one_time_prekeys(3).size(), 3u);
    EXPECT_EQ(generate_one_time_prekeys().size(), DEFAULT_ONE_TIME_PREKEYS);
}

} // namespace
} // namespace vesparo
