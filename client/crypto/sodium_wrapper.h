#pragma once
// Thin, stateless wrappers over libsodium. Every byte these produce is part of
// the wire and file formats, so each one mirrors an exact libsodium call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace vesparo {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t KEY_BYTES = 32;
inline constexpr size_t SIGNATURE_BYTES = 64;
inline constexpr size_t AEAD_NONCE_BYTES = 24;
inline constexpr size_t AEAD_TAG_BYTES = 16;
inline constexpr size_t AEAD_MIN_BLOB_BYTES = AEAD_NONCE_BYTES + AEAD_TAG_BYTES;
inline constexpr size_t KDF_SALT_BYTES = 16;
inline constexpr size_t HKDF_MAX_BYTES = 255 * 32;

// Idempotent and thread-safe; every wrapper calls it, so callers never need to.
void ensure_sodium_initialized();

std::string b64(const Bytes& data);
std::string b64(const uint8_t* data, size_t len);
// Skips characters outside the alphabet; refuses non-ASCII and bad padding.
Bytes unb64(std::string_view s);

std::pair<Bytes, Bytes> generate_x25519_keypair(); // (private, public)
Bytes x25519_shared_secret(const Bytes& private_key,
                           const Bytes& public_key);        // crypto_box_beforenm
Bytes x25519_public_from_private(const Bytes& private_key); // crypto_scalarmult_base

std::pair<Bytes, Bytes> generate_ed25519_keypair(); // (seed, public)
Bytes ed25519_public_from_seed(const Bytes& seed);
Bytes sign(const Bytes& private_key, const Bytes& message);
bool verify(const Bytes& public_key, const Bytes& message, const Bytes& signature);

Bytes aead_encrypt(const Bytes& key, const Bytes& plaintext, const Bytes& aad = {});
Bytes aead_decrypt(const Bytes& key, const Bytes& blob, const Bytes& aad = {});

Bytes hkdf(const Bytes& input_key_material, const Bytes& salt, const Bytes& info, size_t length);

// Argon2id cost. The defaults are libsodium's SENSITIVE limits; tests lower them
// through set_kdf_limits so the storage code can run without 1 GiB per derivation.
struct KdfLimits {
    unsigned long long opslimit;
    size_t memlimit;
};
KdfLimits sensitive_kdf_limits();
KdfLimits kdf_limits();
void set_kdf_limits(KdfLimits limits);

// Returns (key, salt used). A missing salt draws 16 fresh random bytes.
std::pair<Bytes, Bytes> derive_vault_key(std::string_view passphrase,
                                         const std::optional<Bytes>& salt = std::nullopt);

void secure_wipe(Bytes& buffer);
void secure_wipe(std::string& buffer);
void secure_wipe(void* data, size_t len);

Bytes random_bytes(size_t n);

// RAII: wipes the held buffer when leaving scope, on every path.
class WipeOnExit {
public:
    explicit WipeOnExit(Bytes& b) : b_(b) {}
    ~WipeOnExit() { secure_wipe(b_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    Bytes& b_;
};

} // namespace vesparo
