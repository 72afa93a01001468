#pragma once
// Row-level reads and writes of the history tables. Callers hold the transaction;
// these only run statements, seal and open.
#include <cstdint>
#include <optional>
#include <string>

#include "history_entry.h"
#include "history_keys.h"
#include "sqlite_db.h"

namespace vesparo::history {

struct ConversationRow {
    int64_t last_seq = 0;
    int64_t read_seq = 0;
    int64_t unread = 0;
};

// Entries that raise the unread count: texts from the peer.
bool counts_as_unread(const HistoryEntry& entry);

// The entry's new seq, or nothing when its message ID is already in the conversation.
std::optional<int64_t> insert_entry(SqliteDb& db, const HistoryKeys& keys,
                                    const HistoryEntry& entry);
// False when no entry has the ID; throws HistoryError when its row is damaged.
bool rewrite_state(SqliteDb& db, const HistoryKeys& keys, const std::string& peer,
                   const std::string& message_id, StoredState state);

std::optional<ConversationRow> conversation_row(SqliteDb& db, const IndexHash& peer_hash);
// Unread entries after `seq`, read from the sealed rows; damaged rows do not count.
int64_t count_unread_after(SqliteDb& db, const HistoryKeys& keys, const IndexHash& peer_hash,
                           int64_t seq);

HistoryPage read_page(SqliteDb& db, const HistoryKeys& keys, const std::string& peer,
                      std::optional<int64_t> before_seq, size_t limit);
ConversationList list_conversations(SqliteDb& db, const HistoryKeys& keys);

} // namespace vesparo::history
