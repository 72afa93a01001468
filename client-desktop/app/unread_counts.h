#pragma once
#include <QHash>
#include <QString>

#include <cstdint>

namespace vesparo {

class HistoryStore;

// Unread texts per conversation: the history's counts when there is one,
// otherwise counted here from the texts that arrived unseen.
class UnreadCounts {
public:
    // Reads every conversation's count from the store (none: starts empty).
    void reset(HistoryStore* store);

    int64_t of(const QString& peer) const { return counts_.value(peer, 0); }
    int64_t total() const;

    // A text from `peer` arrived and was not seen.
    void arrived_unseen(const QString& peer);
    // The conversation is in view up to `seq` (ignored without a store).
    void seen(const QString& peer, int64_t seq);
    void forget(const QString& peer) { counts_.remove(peer); }

private:
    HistoryStore* store_ = nullptr;
    QHash<QString, int64_t> counts_;
};

// "Vesparo -- alice" and, with unread texts, " (3)" after it.
QString window_title(const QString& base, int64_t unread);

} // namespace vesparo
