#include <algorithm>
#include <limits>

#include "history_record.h"
#include "history_rows.h"

namespace vesparo::history {

namespace {

std::optional<int64_t> single_integer(SqliteDb& db, std::string_view sql) {
    Statement st(db, sql);
    if (!st.step() || st.is_null(0))
        return std::nullopt;
    return st.integer(0);
}

// Above every seq ever handed out, deleted ones included (AUTOINCREMENT keeps the
// high-water mark), so a cursor or read position never meets a reused seq.
int64_t next_seq(SqliteDb& db) {
    const int64_t mark =
        single_integer(db, "SELECT seq FROM sqlite_sequence WHERE name = 'entries'").value_or(0);
    const int64_t top = single_integer(db, "SELECT max(seq) FROM entries").value_or(0);
    const int64_t last = std::max({mark, top, int64_t{0}});
    if (last >= std::numeric_limits<int64_t>::max() - 1)
        throw HistoryError("history sequence exhausted");
    return last + 1;
}

bool message_known(SqliteDb& db, const IndexHash& message_hash) {
    Statement st(db, "SELECT 1 FROM entries WHERE message_hash = ?");
    st.bind(1, message_hash);
    return st.step();
}

void touch_conversation(SqliteDb& db, const HistoryKeys& keys, const HistoryEntry& entry,
                        const IndexHash& peer_hash, int64_t seq) {
    Statement st(db, "INSERT INTO conversations(peer_hash, sealed_peer, last_seq, read_seq, "
                     "unread) VALUES (?, ?, ?, 0, ?) ON CONFLICT(peer_hash) DO UPDATE SET "
                     "last_seq = excluded.last_seq, unread = unread + excluded.unread");
    st.bind(1, peer_hash)
        .bind(2, seal_peer(keys, entry.peer, peer_hash))
        .bind(3, seq)
        .bind(4, int64_t{counts_as_unread(entry) ? 1 : 0})
        .run();
}

} // namespace

bool counts_as_unread(const HistoryEntry& entry) {
    return entry.direction == Direction::In && entry.kind == EntryKind::Text;
}

std::optional<int64_t> insert_entry(SqliteDb& db, const HistoryKeys& keys,
                                    const HistoryEntry& entry) {
    const IndexHash peer_hash = keys.peer_hash(entry.peer);
    std::optional<IndexHash> message_hash;
    if (entry.message_id) {
        message_hash = keys.message_hash(peer_hash, *entry.message_id);
        if (message_known(db, *message_hash))
            return std::nullopt;
    }
    const int64_t seq = next_seq(db);
    Statement st(db, "INSERT INTO entries(seq, peer_hash, message_hash, body) VALUES (?, ?, ?, ?)");
    st.bind(1, seq).bind(2, peer_hash).bind(4, seal_entry(keys, entry, peer_hash, seq));
    if (message_hash)
        st.bind(3, *message_hash);
    else
        st.bind_null(3);
    st.run();
    touch_conversation(db, keys, entry, peer_hash, seq);
    return seq;
}

bool rewrite_state(SqliteDb& db, const HistoryKeys& keys, const std::string& peer,
                   const std::string& message_id, StoredState state) {
    const IndexHash peer_hash = keys.peer_hash(peer);
    Statement find(db, "SELECT seq, body FROM entries WHERE message_hash = ? AND peer_hash = ?");
    find.bind(1, keys.message_hash(peer_hash, message_id)).bind(2, peer_hash);
    if (!find.step())
        return false;
    const int64_t seq = find.integer(0);
    OpenedEntry opened = open_entry(keys, find.blob(1), peer_hash, seq);
    if (!opened.entry)
        throw HistoryError("history row " + std::to_string(seq) + " is damaged: " + opened.error);
    HistoryEntry& entry = *opened.entry;
    if (entry.message_id != message_id)
        throw HistoryError("history row " + std::to_string(seq) + " holds another message ID");
    entry.peer = peer;
    entry.state = state;
    validate_entry(entry);
    Statement(db, "UPDATE entries SET body = ? WHERE seq = ?")
        .bind(1, seal_entry(keys, entry, peer_hash, seq))
        .bind(2, seq)
        .run();
    return true;
}

std::optional<ConversationRow> conversation_row(SqliteDb& db, const IndexHash& peer_hash) {
    Statement st(db, "SELECT last_seq, read_seq, unread FROM conversations WHERE peer_hash = ?");
    st.bind(1, peer_hash);
    if (!st.step())
        return std::nullopt;
    // Plain counters from a file: never report a negative count.
    return ConversationRow{st.integer(0), st.integer(1), std::max(st.integer(2), int64_t{0})};
}

} // namespace vesparo::history
