#pragma once
// The keys of one history database, derived from the caller's secret and the
// file's salt, and the sealing and indexing built on them.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "history_limits.h"
#include "sodium_wrapper.h"

namespace vesparo::history {

// HKDF info strings: each key has one purpose, so none can stand in for another.
inline constexpr std::string_view SEAL_KEY_INFO = "vesparo history v1 seal";
inline constexpr std::string_view PEER_INDEX_KEY_INFO = "vesparo history v1 peer index";
inline constexpr std::string_view MESSAGE_INDEX_KEY_INFO = "vesparo history v1 message index";

using IndexHash = std::array<uint8_t, INDEX_HASH_BYTES>;

class HistoryKeys {
public:
    // Throws HistoryError unless the secret has SECRET_BYTES and the salt SALT_BYTES.
    HistoryKeys(std::span<const uint8_t> secret, std::span<const uint8_t> salt);
    ~HistoryKeys();
    HistoryKeys(const HistoryKeys&) = delete;
    HistoryKeys& operator=(const HistoryKeys&) = delete;

    // XChaCha20-Poly1305 with a fresh random nonce: nonce || ciphertext || tag.
    Bytes seal(const Bytes& plaintext, const Bytes& associated) const;
    // Throws CryptoError when the blob was altered or belongs to another row.
    Bytes open(const Bytes& blob, const Bytes& associated) const;

    // Names a conversation in the file without showing the peer ID.
    IndexHash peer_hash(std::string_view peer) const;
    // Names a message within its conversation; a peer picks its own envelope IDs, so
    // the conversation is part of the name and no peer can clash with another's.
    IndexHash message_hash(const IndexHash& peer_hash, std::string_view message_id) const;

private:
    Bytes seal_key_;
    Bytes peer_index_key_;
    Bytes message_index_key_;
};

} // namespace vesparo::history
