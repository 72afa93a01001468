#include <algorithm>
#include <limits>

#include "history_record.h"
#include "history_rows.h"

namespace vesparo::history {

namespace {

struct RawRow {
    int64_t seq = 0;
    Bytes body;
};

std::optional<IndexHash> as_index_hash(const Bytes& b) {
    if (b.size() != INDEX_HASH_BYTES)
        return std::nullopt;
    IndexHash h{};
    std::copy(b.begin(), b.end(), h.begin());
    return h;
}

// Newest first, at most `count` rows older than `before`.
std::vector<RawRow> rows_before(SqliteDb& db, const IndexHash& peer_hash, int64_t before,
                                size_t count) {
    Statement st(db, "SELECT seq, body FROM entries WHERE peer_hash = ? AND seq < ? "
                     "ORDER BY seq DESC LIMIT ?");
    st.bind(1, peer_hash).bind(2, before).bind(3, static_cast<int64_t>(count));
    std::vector<RawRow> rows;
    while (rows.size() < count && st.step())
        rows.push_back({st.integer(0), st.blob(1)});
    return rows;
}

} // namespace

int64_t count_unread_after(SqliteDb& db, const HistoryKeys& keys, const IndexHash& peer_hash,
                           int64_t seq) {
    Statement st(db, "SELECT seq, body FROM entries WHERE peer_hash = ? AND seq > ?");
    st.bind(1, peer_hash).bind(2, seq);
    int64_t unread = 0;
    while (st.step()) {
        const OpenedEntry opened = open_entry(keys, st.blob(1), peer_hash, st.integer(0));
        if (opened.entry && counts_as_unread(*opened.entry))
            ++unread;
    }
    return unread;
}

HistoryPage read_page(SqliteDb& db, const HistoryKeys& keys, const std::string& peer,
                      std::optional<int64_t> before_seq, size_t limit) {
    limit = std::clamp<size_t>(limit, 1, MAX_PAGE_ENTRIES);
    const IndexHash peer_hash = keys.peer_hash(peer);
    // One row beyond the page tells whether older rows exist.
    std::vector<RawRow> rows = rows_before(
        db, peer_hash, before_seq.value_or(std::numeric_limits<int64_t>::max()), limit + 1);
    HistoryPage page;
    if (rows.size() > limit) {
        rows.pop_back();
        page.older = rows.back().seq;
    }
    page.entries.reserve(rows.size());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        OpenedEntry opened = open_entry(keys, it->body, peer_hash, it->seq);
        if (!opened.entry) {
            page.damaged.push_back({it->seq, std::move(opened.error)});
            continue;
        }
        opened.entry->peer = peer;
        page.entries.push_back(std::move(*opened.entry));
    }
    return page;
}

ConversationList list_conversations(SqliteDb& db, const HistoryKeys& keys) {
    Statement st(db, "SELECT peer_hash, sealed_peer, last_seq, unread FROM conversations "
                     "ORDER BY last_seq DESC LIMIT ?");
    st.bind(1, static_cast<int64_t>(MAX_LISTED_CONVERSATIONS));
    ConversationList list;
    while (st.step()) {
        const auto peer_hash = as_index_hash(st.blob(0));
        auto peer = peer_hash ? open_peer(keys, st.blob(1), *peer_hash) : std::nullopt;
        if (!peer) {
            ++list.damaged;
            continue;
        }
        list.conversations.push_back(
            {std::move(*peer), st.integer(2), std::max(st.integer(3), int64_t{0})});
    }
    return list;
}

} // namespace vesparo::history
