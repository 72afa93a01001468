#pragma once
// Row-level reads and writes of the identity pins: one row per peer, found by the
// peer's keyed hash, its keys and flags sealed and bound to that row. Callers
// hold the transaction.
#include <optional>

#include "history_keys.h"
#include "identity_pin.h"
#include "sqlite_db.h"

namespace vesparo::history {

// Version byte of a sealed pin, checked before anything else is read.
inline constexpr uint8_t PIN_RECORD_VERSION = 1;

// Throws HistoryError unless both keys have 32 bytes.
void validate_pin_keys(const PeerIdentityKeys& keys);

Bytes seal_pin(const HistoryKeys& keys, const IdentityPin& pin, const IndexHash& peer_hash);
// Throws HistoryError when the sealed pin was altered, moved from another row or
// is not a pin this program wrote.
IdentityPin open_pin(const HistoryKeys& keys, const Bytes& sealed, const IndexHash& peer_hash);

std::optional<IdentityPin> read_pin(SqliteDb& db, const HistoryKeys& keys,
                                    const IndexHash& peer_hash);
void write_pin(SqliteDb& db, const HistoryKeys& keys, const IndexHash& peer_hash,
               const IdentityPin& pin);
// False when there was no pin.
bool delete_pin(SqliteDb& db, const IndexHash& peer_hash);

} // namespace vesparo::history
