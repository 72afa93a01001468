#include <gtest/gtest.h>
#include <sodium.h>

#include "sodium_wrapper.h"
#include "test_util.h"

namespace vesparo {
namespace {

using test::crypto_error_of;
using test::from_hex;
using test::to_bytes;

TEST(X25519, SharedKeyIsSymmetricBoxPrecomputationNotRawOutput) {
    const auto [a, A] = generate_x25519_keypair();
    const auto [b, B] = generate_x25519_keypair();
    ASSERT_EQ(a.size(), 32u);
    ASSERT_EQ(A.size(), 32u);

    const Bytes ab = x25519_shared_secret(a, B);
    EXPECT_EQ(ab, x25519_shared_secret(b, A));

    Bytes beforenm(crypto_box_BEFORENMBYTES);
    ASSERT_EQ(crypto_box_beforenm(beforenm.data(), B.data(), a.data()), 0);
    EXPECT_EQ(ab, beforenm);

    // Written out: HSalsa20 keyed with the raw output over 16 zero bytes, default constant.
    Bytes raw(crypto_scalarmult_BYTES);
    ASSERT_EQ(crypto_scalarmult(raw.data(), a.data(), B.data()), 0);
    EXPECT_NE(ab, raw);
    const uint8_t zeros[16] = {};
    Bytes hsalsa(32);
    crypto_core_hsalsa20(hsalsa.data(), zeros, raw.data(), nullptr);
    EXPECT_EQ(ab, hsalsa);
}

TEST(X25519, PublicKeyFromStoredPrivateMatchesGeneratedPair) {
    const auto [priv, pub] = generate_x25519_keypair();
    EXPECT_EQ(x25519_public_from_private(priv), pub);
}

TEST(X25519, PrivateKeysAreStoredUnclamped) {
    // A random key looks clamped with probability 1/32; eight of them all clamped is ~1e-12.
    bool saw_unclamped = false;
    for (int i = 0; i < 8 && !saw_unclamped; ++i) {
        const Bytes priv = generate_x25519_keypair().first;
        saw_unclamped = (priv[0] & 7) != 0 || (priv[31] & 0xC0) != 0x40;
    }
    EXPECT_TRUE(saw_unclamped);
}

TEST(X25519, RefusesLowOrderAndBadLengths) {
    const Bytes priv = generate_x25519_keypair().first;
    EXPECT_THROW(x25519_shared_secret(priv, Bytes(32, 0)), CryptoError);
    EXPECT_THROW(x25519_shared_secret(priv, Bytes(31, 1)), CryptoError);
    EXPECT_THROW(x25519_shared_secret(Bytes(33, 1), generate_x25519_keypair().second), CryptoError);
    EXPECT_THROW(x25519_public_from_private(Bytes(31, 1)), CryptoError);
}

TEST(Ed25519, Rfc8032TestVector1) {
    const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const Bytes pub = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes sig = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
        "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_EQ(ed25519_public_from_seed(seed), pub);
    EXPECT_EQ(sign(seed, {}), sig);
    EXPECT_TRUE(verify(pub, {}, sig));
}

TEST(Ed25519, SignsDeterministicallyAndVerifies) {
    const auto [seed, pub] = generate_ed25519_keypair();
    EXPECT_EQ(ed25519_public_from_seed(seed), pub);
    const Bytes msg = to_bytes("signed prekey bytes");
    const Bytes sig = sign(seed, msg);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(sign(seed, msg), sig);
    EXPECT_TRUE(verify(pub, msg, sig));
}

TEST(Ed25519, VerifyFailureCases) {
    const auto [seed, pub] = generate_ed25519_keypair();
    const Bytes msg = to_bytes("message");
    const Bytes sig = sign(seed, msg);

    Bytes flipped_sig = sig;
    flipped_sig[10] ^= 0x01;
    Bytes other_msg = msg;
    other_msg[0] ^= 0x01;
    const Bytes short_sig(sig.begin(), sig.end() - 1);
    Bytes long_sig = sig;
    long_sig.push_back(0);

    EXPECT_FALSE(verify(pub, msg, flipped_sig));
    EXPECT_FALSE(verify(pub, other_msg, sig));
    EXPECT_FALSE(verify(pub, msg, short_sig));
    EXPECT_FALSE(verify(pub, msg, long_sig));
    EXPECT_FALSE(verify(pub, msg, {}));
    EXPECT_FALSE(verify(generate_ed25519_keypair().second, msg, sig));

    // A bad public-key length is the caller's fault, not a bad signature.
    EXPECT_THROW(verify(Bytes(pub.begin(), pub.end() - 1), msg, sig), CryptoError);
    EXPECT_THROW(verify(Bytes(33, 1), msg, sig), CryptoError);
    EXPECT_THROW(sign(Bytes(31, 1), msg), CryptoError);
}

TEST(Aead, RoundTripsWithFreshNonces) {
    const Bytes key = random_bytes(32);
    const Bytes pt = to_bytes("hello there");
    const Bytes aad = to_bytes("aad");
    const Bytes c1 = aead_encrypt(key, pt, aad);
    const Bytes c2 = aead_encrypt(key, pt, aad);
    EXPECT_EQ(c1.size(), 24 + pt.size() + 16);
    EXPECT_NE(c1, c2);
    EXPECT_EQ(aead_decrypt(key, c1, aad), pt);
    EXPECT_EQ(aead_decrypt(key, c2, aad), pt);

    // Layout: nonce first, then the combined-mode output of libsodium.
    Bytes opened(pt.size());
    unsigned long long mlen = 0;
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &mlen, nullptr,
                                                         c1.data() + 24, c1.size() - 24, aad.data(),
                                                         aad.size(), c1.data(), key.data()),
              0);
    EXPECT_EQ(opened, pt);
}

TEST(Aead, EmptyPlaintextAndEmptyAad) {
    const Bytes key = random_bytes(32);
    const Bytes blob = aead_encrypt(key, {});
    EXPECT_EQ(blob.size(), 40u);
    EXPECT_TRUE(aead_decrypt(key, blob).empty());
    EXPECT_EQ(aead_decrypt(key, aead_encrypt(key, to_bytes("x"), {}), {}), to_bytes("x"));
}

TEST(Aead, EveryBitFlipFails) {
    const Bytes key = random_bytes(32);
    const Bytes aad = to_bytes("dh:0");
    const Bytes blob = aead_encrypt(key, to_bytes("payload"), aad);
    for (size_t i = 0; i < blob.size(); ++i) {
        Bytes bad = blob;
        bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
        EXPECT_THROW(aead_decrypt(key, bad, aad), CryptoError) << "byte " << i;
    }
}

TEST(Aead, RefusesWrongKeyAadAndShapes) {
    const Bytes key = random_bytes(32);
    const Bytes aad = to_bytes("abc");
    const Bytes blob = aead_encrypt(key, to_bytes("payload"), aad);
    Bytes other_aad = aad;
    other_aad[2] ^= 0x01;

    EXPECT_THROW(aead_decrypt(random_bytes(32), blob, aad), CryptoError);
    EXPECT_THROW(aead_decrypt(key, blob, other_aad), CryptoError);
    EXPECT_THROW(aead_decrypt(key, blob, {}), CryptoError);
    EXPECT_THROW(aead_decrypt(key, Bytes(blob.begin(), blob.end() - 1), aad), CryptoError);
    EXPECT_NE(crypto_error_of([&] { aead_decrypt(key, Bytes(39, 0), {}); }).find("too short"),
              std::string::npos);
    EXPECT_THROW(aead_decrypt(key, {}, {}), CryptoError);
    EXPECT_THROW(aead_decrypt(Bytes(31, 0), blob, aad), CryptoError);
    EXPECT_THROW(aead_encrypt(Bytes(33, 0), to_bytes("x")), CryptoError);
    EXPECT_THROW(aead_encrypt({}, to_bytes("x")), CryptoError);
}

TEST(SecureWipe, ZeroesInPlace) {
    Bytes b = random_bytes(64);
    b[0] = 1;
    secure_wipe(b);
    EXPECT_EQ(b, Bytes(64, 0));
    std::string s = "passphrase";
    secure_wipe(s);
    EXPECT_EQ(s, std::string(10, '\0'));
    Bytes empty;
    secure_wipe(empty);
    Bytes scoped = random_bytes(16);
    scoped[0] = 1;
    { WipeOnExit w(scoped); }
    EXPECT_EQ(scoped, Bytes(16, 0));
}

} // namespace
} // namespace vesparo
