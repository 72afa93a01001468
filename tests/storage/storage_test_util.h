#pragma once
// Shared fixtures of the storage tests: a scratch folder, cheap Argon2id limits,
// and a key-store backend that wraps like the Android Keystore does.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform_keystore.h"
#include "ratchet.h"
#include "sodium_wrapper.h"

namespace vesparo::test {

namespace fs = std::filesystem;

// Lowest limits libsodium accepts for Argon2id: one pass over 8 MiB.
inline constexpr KdfLimits CHEAP_KDF{1, 8u << 20};

// In-process stand-in for the Android Keystore: one AES-256 key under an alias,
// created by the first wrap; wrapped form = 12-byte IV || AES-GCM ciphertext || tag.
class FakeAndroidKeystore : public PlatformKeystore {
public:
    static bool available() {
        ensure_sodium_initialized();
        return crypto_aead_aes256gcm_is_available() != 0;
    }

    Bytes wrap(const Bytes& raw_key) override {
        ++wraps;
        if (!key_)
            key_ = random_bytes(crypto_aead_aes256gcm_KEYBYTES);
        Bytes out = random_bytes(crypto_aead_aes256gcm_NPUBBYTES);
        out.resize(out.size() + raw_key.size() + crypto_aead_aes256gcm_ABYTES);
        unsigned long long len = 0;
        crypto_aead_aes256gcm_encrypt(out.data() + crypto_aead_aes256gcm_NPUBBYTES, &len,
                                      raw_key.data(), raw_key.size(), nullptr, 0, nullptr,
                                      out.data(), key_->data());
        return out;
    }

    Bytes unwrap(const Bytes& wrapped) override {
        ++unwraps;
        if (!key_)
            throw VaultError(
                "Android Keystore key missing (app data cleared or uninstalled/reinstalled)");
        if (wrapped.size() < crypto_aead_aes256gcm_NPUBBYTES + crypto_aead_aes256gcm_ABYTES)
            throw Error("AES-GCM input too short");
        Bytes out(wrapped.size() - crypto_aead_aes256gcm_NPUBBYTES - crypto_aead_aes256gcm_ABYTES);
        unsigned long long len = 0;
        if (crypto_aead_aes256gcm_decrypt(out.data(), &len, nullptr,
                                          wrapped.data() + crypto_aead_aes256gcm_NPUBBYTES,
                                          wrapped.size() - crypto_aead_aes256gcm_NPUBBYTES, nullptr,
                                          0, wrapped.data(), key_->data()) != 0)
            throw Error("AES-GCM tag mismatch");
        return out;
    }

    // What clearing the app's data does to the real key store.
    void forget_key() { key_.reset(); }

    int wraps = 0;
    int unwraps = 0;

private:
    std::optional<Bytes> key_;
};

// A fresh folder per test, cheap KDF limits, and no key-store backend left over.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_kdf_limits(CHEAP_KDF);
        std::string tmpl = (fs::temp_directory_path() / "vesparo-storage-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        set_platform_keystore(PLATFORM_ANDROID, nullptr);
        set_platform_keystore(PLATFORM_WINDOWS, nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Installs the fake as the "android" backend; skips when AES-GCM is missing.
    std::shared_ptr<FakeAndroidKeystore> install_android_keystore() {
        auto ks = std::make_shared<FakeAndroidKeystore>();
        set_platform_keystore(PLATFORM_ANDROID, ks);
        return ks;
    }

    fs::path dir;
};

#define SKIP_WITHOUT_AES_GCM()                                                                     \
    do {                                                                                           \
        if (!::vesparo::test::FakeAndroidKeystore::available())                                    \
            GTEST_SKIP() << "no hardware AES-GCM in libsodium on this CPU";                        \
    } while (0)

// Runs `fn` with standard output captured and returns what it printed.
inline std::string stdout_of(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// Runs `fn` and returns the message of the exception it throws; fails otherwise.
template <class E> std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected an exception";
    return {};
}

inline std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned mode_bits(const fs::path& p) {
    return static_cast<unsigned>(fs::status(p).permissions()) & 0777u;
}

// A ratchet state with every optional member set and `skipped` cached keys.
inline RatchetState sample_state(uint64_t seed, size_t skipped) {
    RatchetState s;
    s.root_key = random_bytes(32);
    std::tie(s.dh_self_priv, s.dh_self_pub) = generate_x25519_keypair();
    s.dh_remote_pub = random_bytes(32);
    s.send_chain_key = random_bytes(32);
    s.recv_chain_key = random_bytes(32);
    s.send_count = seed;
    s.recv_count = seed * 3 + 1;
    for (size_t i = 0; i < skipped; ++i)
        s.skipped_keys.push_back(SkippedKey{random_bytes(32), seed + 10 - i, random_bytes(32)});
    return s;
}

} // namespace vesparo::test
