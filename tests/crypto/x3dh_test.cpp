/*
 * Checks that both sides of the X3DH key agreement reach the same 32-byte root key, with and
 * without a one-time prekey, and that low-order public keys are refused. Parties makes new random
 * keys for each test and plays both roles, so the results are compared with each other or with a
 * root key rebuilt from single X25519 exchanges, not with stored values.
 */
#include <gtest/gtest.h>

#include "ratchet.h"
#include "test_util.h"

namespace vesparo {
namespace {

struct Parties {
    std::pair<Bytes, Bytes> alice_identity = generate_x25519_keypair();
    std::pair<Bytes, Bytes> alice_ephemeral = generate_x25519_keypair();
    std::pair<Bytes, Bytes> bob_identity = generate_x25519_keypair();
    std::pair<Bytes, Bytes> bob_signed_prekey = generate_x25519_keypair();
    std::pair<Bytes, Bytes> bob_one_time = generate_x25519_keypair();

    // The initiator takes Bob's public one-time key, while respond() takes the private one. Both
    // are Bytes, so passing the wrong half compiles and only gives another root key.
    Bytes initiate(const std::optional<Bytes>& otk) const {
        return x3dh_initiate(alice_identity.first, alice_ephemeral.first, bob_identity.second,
                             bob_signed_prekey.second, otk);
    }
    Bytes respond(const std::optional<Bytes>& otk) const {
        return x3dh_respond(bob_identity.first, bob_signed_prekey.first, otk, alice_identity.second,
                            alice_ephemeral.second);
    }
};

TEST(X3dh, PartiesAgreeWithAndWithoutOneTimePrekey) {
    const Parties p;
    const Bytes without = p.initiate(std::nullopt);
    const Bytes with = p.initiate(p.bob_one_time.second);
    ASSERT_EQ(without.size(), 32u);
    EXPECT_EQ(without, p.respond(std::nullopt));
    EXPECT_EQ(with, p.respond(p.bob_one_time.first));
    EXPECT_NE(with, without);

    // An empty one-time key counts as absent on both sides.
    EXPECT_EQ(p.initiate(Bytes{}), without);
    EXPECT_EQ(p.respond(Bytes{}), without);
}

TEST(X3dh, RootKeyIsHkdfOverTheThreeOrFourSharedKeys) {
    const Parties p;
    Bytes material;
    // The order is part of the agreement, since the shared keys are joined before hashing. The
    // one-time key comes last, so its 32 bytes can be cut off the end.
    for (const auto& [priv, pub] : {std::pair{p.alice_identity.first, p.bob_signed_prekey.second},
                                    std::pair{p.alice_ephemeral.first, p.bob_identity.second},
                                    std::pair{p.alice_ephemeral.first, p.bob_signed_prekey.second},
                                    std::pair{p.alice_ephemeral.first, p.bob_one_time.second}}) {
        const Bytes dh = x25519_shared_secret(priv, pub);
        material.insert(material.end(), dh.begin(), dh.end());
    }
    const Bytes info(INFO_X3DH.begin(), INFO_X3DH.end());
    EXPECT_EQ(p.initiate(p.bob_one_time.second), hkdf(material, Bytes(32, 0), info, 32));
    // Four shared keys make 128 bytes; keeping the first 96 leaves the three used without a
    // one-time prekey.
    material.resize(96);
    EXPECT_EQ(p.initiate(std::nullopt), hkdf(material, Bytes(32, 0), info, 32));
}

TEST(X3dh, MismatchedOneTimePrekeyUseGivesDifferentRoots) {
    const Parties p;
    // Neither call reports the mismatch: both return a root key, and the two just differ.
    EXPECT_NE(p.initiate(p.bob_one_time.second), p.respond(std::nullopt));
    EXPECT_NE(p.initiate(std::nullopt), p.respond(p.bob_one_time.first));
}

TEST(X3dh, RefusesLowOrderKeys) {
    const Parties p;
    // The bad key stands in for the peer's identity key here and for the peer's ephemeral key
    // below, so both roles are covered.
    EXPECT_THROW(x3dh_initiate(p.alice_identity.first, p.alice_ephemeral.first, Bytes(32, 0),
                               p.bob_signed_prekey.second),
                 CryptoError);
    EXPECT_THROW(x3dh_respond(p.bob_identity.first, p.bob_signed_prekey.first, std::nullopt,
                              p.alice_identity.second, Bytes(32, 0)),
                 CryptoError);
}

} // namespace
} // namespace vesparo
