#include "history_store.h"

#include <algorithm>

#include "history_record.h"
#include "history_rows.h"
#include "history_schema.h"
#include "sqlite_db.h"

namespace vesparo {

using namespace history;

namespace {

std::unique_ptr<SqliteDb> open_db(const std::filesystem::path& path) {
    prepare_history_file(path);
    auto db = std::make_unique<SqliteDb>(path.string());
    configure_history_db(*db);
    return db;
}

} // namespace

HistoryStore::HistoryStore(const std::filesystem::path& path, std::span<const uint8_t> secret) {
    if (secret.size() != SECRET_BYTES)
        throw HistoryError("history secret must be " + std::to_string(SECRET_BYTES) + " bytes");
    try {
        db_ = open_db(path);
        keys_ = open_history_header(*db_, secret);
    } catch (const StoreError& e) {
        throw HistoryError("cannot open history " + path.string() + ": " + e.what());
    }
}

HistoryStore::~HistoryStore() = default;

std::optional<int64_t> HistoryStore::append(const HistoryEntry& entry) {
    return append_all({&entry, 1}).front();
}

std::vector<std::optional<int64_t>>
HistoryStore::append_all(std::span<const HistoryEntry> entries) {
    if (entries.size() > MAX_APPEND_BATCH)
        throw HistoryError("at most " + std::to_string(MAX_APPEND_BATCH) +
                           " entries per batch, got " + std::to_string(entries.size()));
    std::for_each(entries.begin(), entries.end(), validate_entry);
    std::vector<std::optional<int64_t>> seqs;
    seqs.reserve(entries.size());
    Transaction tx(*db_);
    for (const HistoryEntry& entry : entries)
        seqs.push_back(insert_entry(*db_, *keys_, entry));
    tx.commit();
    return seqs;
}

bool HistoryStore::update_state(const std::string& peer, const std::string& message_id,
                                StoredState state) {
    Transaction tx(*db_);
    const bool found = rewrite_state(*db_, *keys_, peer, message_id, state);
    tx.commit();
    return found;
}

HistoryPage HistoryStore::page(const std::string& peer, std::optional<int64_t> before_seq,
                               size_t limit) const {
    return read_page(*db_, *keys_, peer, before_seq, limit);
}

HistoryPage HistoryStore::latest(const std::string& peer, size_t limit) const {
    return page(peer, std::nullopt, limit);
}

ConversationList HistoryStore::conversations() const {
    return list_conversations(*db_, *keys_);
}

bool HistoryStore::delete_conversation(const std::string& peer) {
    const IndexHash peer_hash = keys_->peer_hash(peer);
    Transaction tx(*db_);
    Statement(*db_, "DELETE FROM entries WHERE peer_hash = ?").bind(1, peer_hash).run();
    const int64_t removed = db_->changes();
    Statement(*db_, "DELETE FROM conversations WHERE peer_hash = ?").bind(1, peer_hash).run();
    const bool existed = removed > 0 || db_->changes() > 0;
    tx.commit();
    return existed;
}

int64_t HistoryStore::mark_read(const std::string& peer, int64_t up_to_seq) {
    const IndexHash peer_hash = keys_->peer_hash(peer);
    Transaction tx(*db_);
    const auto row = conversation_row(*db_, peer_hash);
    if (!row)
        return 0;
    const int64_t target = std::min(up_to_seq, row->last_seq);
    if (target <= row->read_seq)
        return row->unread;
    const int64_t unread = count_unread_after(*db_, *keys_, peer_hash, target);
    Statement(*db_, "UPDATE conversations SET read_seq = ?, unread = ? WHERE peer_hash = ?")
        .bind(1, target)
        .bind(2, unread)
        .bind(3, peer_hash)
        .run();
    tx.commit();
    return unread;
}

int64_t HistoryStore::unread_count(const std::string& peer) const {
    const auto row = conversation_row(*db_, keys_->peer_hash(peer));
    return row ? row->unread : 0;
}

} // namespace vesparo
