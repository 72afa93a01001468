/*
 * Derives three separate keys from one secret and salt, then seals rows with the first and
 * computes keyed hashes with the other two. Those hashes are deterministic, so they can serve as
 * lookup names, while sealed blobs cannot. A message hash is built on a peer hash, so callers
 * compute the peer's first.
 */
#include "history_keys.h"

#include <sodium.h>

#include "history_entry.h"

namespace vesparo::history {

namespace {

Bytes derive(const Bytes& secret, const Bytes& salt, std::string_view info) {
    return hkdf(secret, salt, Bytes(info.begin(), info.end()), KEY_BYTES);
}

// Hashes a and then b with no separator between them, so callers must keep the split unambiguous
// by fixing the length of a.
IndexHash keyed_hash(const Bytes& key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, key.data(), key.size(), INDEX_HASH_BYTES);
    crypto_generichash_update(&st, a.data(), a.size());
    crypto_generichash_update(&st, b.data(), b.size());
    IndexHash out{};
    crypto_generichash_final(&st, out.data(), out.size());
    // The state was set up from the key, so it must not linger on the stack.
    sodium_memzero(&st, sizeof st);
    return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

HistoryKeys::HistoryKeys(std::span<const uint8_t> secret, std::span<const uint8_t> salt) {
    if (secret.size() != SECRET_BYTES)
        throw HistoryError("history secret must be " + std::to_string(SECRET_BYTES) +
                           " bytes, got " + std::to_string(secret.size()));
    if (salt.size() != SALT_BYTES)
        throw HistoryError("history salt must be " + std::to_string(SALT_BYTES) + " bytes");
    Bytes ikm(secret.begin(), secret.end());
    // Set before the first derivation, so the secret's copy is wiped even if one throws.
    WipeOnExit wipe(ikm);
    const Bytes s(salt.begin(), salt.end());
    seal_key_ = derive(ikm, s, SEAL_KEY_INFO);
    peer_index_key_ = derive(ikm, s, PEER_INDEX_KEY_INFO);
    message_index_key_ = derive(ikm, s, MESSAGE_INDEX_KEY_INFO);
}

HistoryKeys::~HistoryKeys() {
    secure_wipe(seal_key_);
    secure_wipe(peer_index_key_);
    secure_wipe(message_index_key_);
}

Bytes HistoryKeys::seal(const Bytes& plaintext, const Bytes& associated) const {
    return aead_encrypt(seal_key_, plaintext, associated);
}

// The caller must rebuild `associated` byte for byte as given to seal().
Bytes HistoryKeys::open(const Bytes& blob, const Bytes& associated) const {
    return aead_decrypt(seal_key_, blob, associated);
}

IndexHash HistoryKeys::peer_hash(std::string_view peer) const {
    return keyed_hash(peer_index_key_, {}, bytes_of(peer));
}

IndexHash HistoryKeys::message_hash(const IndexHash& peer_hash, std::string_view message_id) const {
    // The peer hash has a fixed length, so the concatenation is unambiguous.
    return keyed_hash(message_index_key_, peer_hash, bytes_of(message_id));
}

} // namespace vesparo::history
