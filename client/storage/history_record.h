#pragma once
// The sealed forms stored in the history database: one record per entry and the
// peer ID of each conversation, each bound to its row by associated data.
#include <cstdint>
#include <optional>
#include <string>

#include "history_entry.h"
#include "history_keys.h"

namespace vesparo::history {

// Version byte inside every record, checked before anything else is read.
inline constexpr uint8_t RECORD_VERSION = 1;

// Refuses (HistoryError) what the store must never write: out-of-range enums,
// over-limit sizes, an empty peer or message ID, a state that does not fit the
// direction, a note type on a text or none on a note.
void validate_entry(const HistoryEntry& entry);

// Associated data binding a sealed value to the row that holds it. The leading
// tag keeps an entry, a conversation's peer, the key check and a pin apart.
Bytes entry_row_ad(const IndexHash& peer_hash, int64_t seq);
Bytes conversation_row_ad(const IndexHash& peer_hash);
Bytes key_check_ad(const Bytes& salt);
Bytes pin_row_ad(const IndexHash& peer_hash);

// Every field of the entry but the peer (named by the row) and the seq (the row's key).
Bytes seal_entry(const HistoryKeys& keys, const HistoryEntry& entry, const IndexHash& peer_hash,
                 int64_t seq);
// The entry of one row, or the reason it cannot be read. Never throws for bad bytes.
struct OpenedEntry {
    std::optional<HistoryEntry> entry;
    std::string error;
};
OpenedEntry open_entry(const HistoryKeys& keys, const Bytes& sealed, const IndexHash& peer_hash,
                       int64_t seq);

Bytes seal_peer(const HistoryKeys& keys, const std::string& peer, const IndexHash& peer_hash);
// The peer ID of a conversation row, or absent when the row was altered.
std::optional<std::string> open_peer(const HistoryKeys& keys, const Bytes& sealed,
                                     const IndexHash& peer_hash);

} // namespace vesparo::history
