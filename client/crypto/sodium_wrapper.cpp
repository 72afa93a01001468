/*
 * Wraps libsodium behind functions that take and return byte vectors, covering Base64, X25519,
 * Ed25519, XChaCha20-Poly1305, HKDF-SHA256 and Argon2id. The keyed operations initialise the
 * library, check key lengths and then pass raw pointers on, with a failing libsodium call turned
 * into CryptoError. Verification is the exception: a bad signature is an ordinary false. The only
 * state kept between calls is the result of initialisation and the Argon2id limits, the latter
 * guarded by a mutex and read by each key derivation.
 */
#include "sodium_wrapper.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <sodium.h>

namespace vesparo {

namespace {

// The functions below size their buffers with the header's constants and hand libsodium bare
// pointers. A constant that disagreed with the library would mean reads or writes past a buffer,
// so a mismatch stops the build instead.
static_assert(crypto_box_BEFORENMBYTES == KEY_BYTES);
static_assert(crypto_box_PUBLICKEYBYTES == KEY_BYTES);
static_assert(crypto_box_SECRETKEYBYTES == KEY_BYTES);
static_assert(crypto_sign_SEEDBYTES == KEY_BYTES);
static_assert(crypto_sign_PUBLICKEYBYTES == KEY_BYTES);
static_assert(crypto_sign_BYTES == SIGNATURE_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == KEY_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == AEAD_NONCE_BYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == AEAD_TAG_BYTES);
static_assert(crypto_pwhash_argon2id_SALTBYTES == KDF_SALT_BYTES);
static_assert(crypto_auth_hmacsha256_BYTES == 32);

// libsodium takes keys as pointers without a length, so a short vector would be read past its end.
// Callers run this before the key's data pointer is used; `what` only names the key in the
// message.
void require_key(const Bytes& key, const char* what) {
    if (key.size() != KEY_BYTES) {
        throw CryptoError(std::string(what) + " must be 32 bytes, got " +
                          std::to_string(key.size()));
    }
}

// Decoding table: 0-63 for the alphabet, PAD for '=', SKIP for any other ASCII byte.
constexpr uint8_t B64_PAD = 0xFE;
// Both markers lie above 63, so they cannot collide with a decoded 6-bit value.
constexpr uint8_t B64_SKIP = 0xFF;

constexpr std::array<uint8_t, 128> make_b64_table() {
    std::array<uint8_t, 128> t{};
    // The array starts zeroed, and 0 is the value of 'A'. Without this fill, characters outside
    // the alphabet would decode as data instead of being skipped.
    for (auto& v : t) {
        v = B64_SKIP;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) {
        t[static_cast<uint8_t>(alphabet[i])] = i;
    }
    t['='] = B64_PAD;
    return t;
}
constexpr auto B64_TABLE = make_b64_table();

// libsodium declares its buffer arguments non-null even when their length is zero.
const uint8_t* data_or_empty(const Bytes& b) {
    // Static, so the returned address stays valid after the function returns. It is only ever
    // passed with length zero.
    static const uint8_t empty = 0;
    return b.empty() ? &empty : b.data();
}

// The mutex and the limits live in function-local statics, built on first use, so they are ready
// even if another static initialiser calls in early.
std::mutex& kdf_limits_mutex() {
    static std::mutex m;
    return m;
}
KdfLimits& kdf_limits_storage() {
    static KdfLimits limits = sensitive_kdf_limits();
    return limits;
}

} // namespace

void ensure_sodium_initialized() {
    // A function-local static is initialised exactly once, even under concurrent first calls.
    static const int rc = sodium_init();
    // sodium_init returns 1 when the library was already initialised, so only a negative value is
    // an error. The result is kept, so after a failure every later call throws as well.
    if (rc < 0) {
        throw CryptoError("libsodium could not be initialised");
    }
}

std::string b64(const Bytes& data) {
    return b64(data.data(), data.size());
}

std::string b64(const uint8_t* data, size_t len) {
    if (len == 0) {
        return {};
    }
    // The macro counts the terminating NUL: 3 input bytes give 4 characters plus 1, so 5.
    const size_t encoded_len = sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL);
    std::string out(encoded_len, '\0'); // includes the terminating NUL sodium writes
    sodium_bin2base64(out.data(), encoded_len, data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(encoded_len - 1);
    return out;
}

// Collects 6 bits per character in acc and emits 3 bytes for every 4 data characters. Padding is
// counted separately, and the leftover group is settled after the loop. Empty input gives an empty
// result.
Bytes unb64(std::string_view s) {
    Bytes out;
    out.reserve(s.size() / 4 * 3 + 3);
    uint32_t acc = 0;
    size_t data_chars = 0;
    size_t pad_chars = 0;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // The table has 128 entries, so this check must come before the lookup. The cast to
        // unsigned char keeps bytes above 127 from turning into negative indexes where char is
        // signed.
        if (c >= 0x80) {
            throw CryptoError("base64 text contains non-ASCII characters");
        }
        const uint8_t v = B64_TABLE[c];
        if (v == B64_SKIP) {
            continue;
        }
        if (v == B64_PAD) {
            // Padding is only legal at the end of a group holding 2 or 3 data characters.
            const size_t in_group = data_chars % 4;
            // The group's size is fixed once padding starts, since data after padding is refused.
            // With 2 data characters two '=' pass and a third fails (2 + 2 >= 4); with 3, the
            // second one fails.
            if (in_group < 2 || in_group + pad_chars >= 4) {
                throw CryptoError("base64 text is incorrectly padded");
            }
            ++pad_chars;
            continue;
        }
        if (pad_chars != 0) {
            throw CryptoError("base64 text has data after padding");
        }
        acc = (acc << 6) | v;
        ++data_chars;
        if (data_chars % 4 == 0) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
        }
    }
    const size_t tail = data_chars % 4;
    // A lone leftover character carries only 6 bits, less than a byte. Missing padding is refused
    // too: "QQ" has tail 2 and no '=', and 2 + 0 is not 4.
    if ((tail == 0 && pad_chars != 0) || tail == 1 || (tail != 0 && tail + pad_chars != 4)) {
        throw CryptoError("base64 text is incorrectly padded");
    }
    // Two characters hold 12 bits, of which the low 4 are filler. For "QQ==" acc is 16 * 64 + 16 =
    // 1040, and 1040 >> 4 is 65, the letter 'A'. Three characters hold 18 bits, giving two bytes
    // and 2 filler bits.
    if (tail == 2) {
        out.push_back(static_cast<uint8_t>(acc >> 4));
    } else if (tail == 3) {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    }
    return out;
}

std::pair<Bytes, Bytes> generate_x25519_keypair() {
    ensure_sodium_initialized();
    Bytes priv(KEY_BYTES);
    Bytes pub(KEY_BYTES);
    // libsodium takes the public key first, while this function returns the private key first.
    if (crypto_box_keypair(pub.data(), priv.data()) != 0) {
        throw CryptoError("crypto_box_keypair failed");
    }
    return {std::move(priv), std::move(pub)};
}

Bytes x25519_shared_secret(const Bytes& private_key, const Bytes& public_key) {
    ensure_sodium_initialized();
    require_key(private_key, "X25519 private key");
    require_key(public_key, "X25519 public key");
    Bytes shared(KEY_BYTES);
    // The result is not the raw X25519 point: crypto_box_beforenm also runs it through HSalsa20. A
    // peer using a plain scalar multiplication would arrive at different bytes.
    if (crypto_box_beforenm(shared.data(), public_key.data(), private_key.data()) != 0) {
        throw CryptoError("X25519 key agreement failed (low-order public key)");
    }
    return shared;
}

Bytes x25519_public_from_private(const Bytes& private_key) {
    ensure_sodium_initialized();
    require_key(private_key, "X25519 private key");
    Bytes pub(KEY_BYTES);
    if (crypto_scalarmult_base(pub.data(), private_key.data()) != 0) {
        throw CryptoError("crypto_scalarmult_base failed");
    }
    return pub;
}

std::pair<Bytes, Bytes> generate_ed25519_keypair() {
    ensure_sodium_initialized();
    // The 32-byte seed serves as the private key in this interface. libsodium's longer secret key
    // is rebuilt from it whenever it is needed.
    Bytes seed = random_bytes(KEY_BYTES);
    Bytes pub = ed25519_public_from_seed(seed);
    return {std::move(seed), std::move(pub)};
}

Bytes ed25519_public_from_seed(const Bytes& seed) {
    ensure_sodium_initialized();
    require_key(seed, "Ed25519 seed");
    Bytes pub(KEY_BYTES);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    const int rc = crypto_sign_seed_keypair(pub.data(), sk.data(), seed.data());
    // Wiped before rc is examined, so the expanded secret key is cleared on the failure path as
    // well.
    sodium_memzero(sk.data(), sk.size());
    if (rc != 0) {
        throw CryptoError("crypto_sign_seed_keypair failed");
    }
    return pub;
}

// `private_key` is the 32-byte seed, not libsodium's 64-byte secret key, which is expanded here
// for this one signature. Both steps share rc so that a single wipe covers success and failure.
Bytes sign(const Bytes& private_key, const Bytes& message) {
    ensure_sodium_initialized();
    require_key(private_key, "Ed25519 seed");
    std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    Bytes sig(SIGNATURE_BYTES);
    int rc = crypto_sign_seed_keypair(pk.data(), sk.data(), private_key.data());
    if (rc == 0) {
        rc = crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    }
    sodium_memzero(sk.data(), sk.size());
    if (rc != 0) {
        throw CryptoError("Ed25519 signing failed");
    }
    return sig;
}

bool verify(const Bytes& public_key, const Bytes& message, const Bytes& signature) {
    ensure_sodium_initialized();
    require_key(public_key, "Ed25519 public key");
    // A signature of the wrong length is simply invalid and returns false, whereas a public key of
    // the wrong length throws. The check also keeps libsodium from reading past a short signature.
    if (signature.size() != SIGNATURE_BYTES) {
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       public_key.data()) == 0;
}

// Produces one blob laid out as nonce (24), ciphertext, tag (16), so an empty plaintext gives 40
// bytes. The nonce is drawn at random on each call; at 24 bytes, repeats under one key are
// negligibly likely. The associated data is authenticated but not stored, so the reader must
// supply the same bytes.
Bytes aead_encrypt(const Bytes& key, const Bytes& plaintext, const Bytes& aad) {
    ensure_sodium_initialized();
    require_key(key, "AEAD key");
    Bytes blob(AEAD_NONCE_BYTES + plaintext.size() + AEAD_TAG_BYTES);
    uint8_t* nonce = blob.data();
    randombytes_buf(nonce, AEAD_NONCE_BYTES);
    unsigned long long clen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            blob.data() + AEAD_NONCE_BYTES, &clen, plaintext.data(), plaintext.size(),
            aad.empty() ? nullptr : aad.data(), aad.size(), nullptr, nonce, key.data()) != 0) {
        throw CryptoError("AEAD encryption failed");
    }
    return blob;
}

Bytes aead_decrypt(const Bytes& key, const Bytes& blob, const Bytes& aad) {
    ensure_sodium_initialized();
    require_key(key, "AEAD key");
    if (blob.size() < AEAD_MIN_BLOB_BYTES) {
        throw CryptoError("AEAD blob too short: " + std::to_string(blob.size()) +
                          " bytes, need at least 40");
    }
    // clen covers ciphertext and tag together. A 50-byte blob has clen 26 and a 10-byte plaintext.
    // The size check above keeps both subtractions from wrapping around.
    const size_t clen = blob.size() - AEAD_NONCE_BYTES;
    Bytes plaintext(clen - AEAD_TAG_BYTES);
    unsigned long long mlen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            plaintext.data(), &mlen, nullptr, blob.data() + AEAD_NONCE_BYTES, clen,
            aad.empty() ? nullptr : aad.data(), aad.size(), blob.data(), key.data()) != 0) {
        throw CryptoError("AEAD decryption failed: authentication tag mismatch");
    }
    return plaintext;
}

Bytes hkdf(const Bytes& input_key_material, const Bytes& salt, const Bytes& info, size_t length) {
    ensure_sodium_initialized();
    // The block counter is one byte and each block has 32 bytes, so 255 * 32 = 8160 is the most
    // that can be produced before the counter would wrap.
    if (length > HKDF_MAX_BYTES) {
        throw CryptoError("HKDF output limited to 8160 bytes, asked for " + std::to_string(length));
    }
    // Extract: the salt is the HMAC key as given, whatever its length.
    std::array<uint8_t, crypto_auth_hmacsha256_BYTES> prk{};
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, data_or_empty(salt), salt.size());
    crypto_auth_hmacsha256_update(&st, data_or_empty(input_key_material),
                                  input_key_material.size());
    crypto_auth_hmacsha256_final(&st, prk.data());

    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i), the counter being a single byte.
    Bytes out(length);
    std::array<uint8_t, crypto_auth_hmacsha256_BYTES> t{};
    size_t produced = 0;
    // For a length of 42 the first round yields 32 bytes and the second contributes 10. A length
    // of 0 skips the loop and returns an empty vector.
    for (unsigned counter = 1; produced < length; ++counter) {
        const uint8_t c = static_cast<uint8_t>(counter);
        crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
        // The first block has no predecessor, so T(0) is empty and must be left out rather than
        // hashed as 32 zero bytes.
        if (counter > 1) {
            crypto_auth_hmacsha256_update(&st, t.data(), t.size());
        }
        crypto_auth_hmacsha256_update(&st, data_or_empty(info), info.size());
        crypto_auth_hmacsha256_update(&st, &c, 1);
        crypto_auth_hmacsha256_final(&st, t.data());
        const size_t take = std::min(t.size(), length - produced);
        std::copy_n(t.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(produced));
        produced += take;
    }
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(t.data(), t.size());
    sodium_memzero(&st, sizeof st);
    return out;
}

KdfLimits sensitive_kdf_limits() {
    return {crypto_pwhash_argon2id_OPSLIMIT_SENSITIVE, crypto_pwhash_argon2id_MEMLIMIT_SENSITIVE};
}

KdfLimits kdf_limits() {
    std::lock_guard lock(kdf_limits_mutex());
    return kdf_limits_storage();
}

// The limits are an input to Argon2id, so the same passphrase and salt give a different key once
// they change. Keys already in use can only be derived again under the limits they were made with.
void set_kdf_limits(KdfLimits limits) {
    if (limits.opslimit < crypto_pwhash_argon2id_OPSLIMIT_MIN ||
        limits.memlimit < crypto_pwhash_argon2id_MEMLIMIT_MIN) {
        throw CryptoError("Argon2id limits below libsodium's minimum");
    }
    std::lock_guard lock(kdf_limits_mutex());
    kdf_limits_storage() = limits;
}

std::pair<Bytes, Bytes> derive_vault_key(std::string_view passphrase,
                                         const std::optional<Bytes>& salt) {
    ensure_sodium_initialized();
    Bytes used_salt;
    if (salt) {
        if (salt->size() != KDF_SALT_BYTES) {
            throw CryptoError("Argon2id salt must be 16 bytes, got " +
                              std::to_string(salt->size()));
        }
        used_salt = *salt;
    } else {
        used_salt = random_bytes(KDF_SALT_BYTES);
    }
    // Works on a copy, so the mutex is not held during the slow derivation and a concurrent change
    // cannot mix old and new limits.
    const KdfLimits limits = kdf_limits();
    Bytes key(KEY_BYTES);
    // A default-constructed string_view has a null data pointer, so an empty passphrase is given a
    // valid address.
    const char* password = passphrase.empty() ? "" : passphrase.data();
    if (crypto_pwhash(key.data(), key.size(), password, passphrase.size(), used_salt.data(),
                      limits.opslimit, limits.memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw CryptoError("Argon2id derivation failed (out of memory)");
    }
    return {std::move(key), std::move(used_salt)};
}

void secure_wipe(Bytes& buffer) {
    secure_wipe(buffer.data(), buffer.size());
}

void secure_wipe(std::string& buffer) {
    secure_wipe(buffer.data(), buffer.size());
}

// Uses sodium_memzero because a plain memset on a buffer about to die may be optimised away. The
// overloads above wipe size() bytes and leave the container's length as it was.
void secure_wipe(void* data, size_t len) {
    if (data != nullptr && len != 0) {
        sodium_memzero(data, len);
    }
}

Bytes random_bytes(size_t n) {
    ensure_sodium_initialized();
    Bytes out(n);
    if (n != 0) {
        randombytes_buf(out.data(), n);
    }
    return out;
}

} // namespace vesparo
