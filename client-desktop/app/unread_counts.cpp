#include "unread_counts.h"

#include "history_store.h"

namespace vesparo {

void UnreadCounts::reset(HistoryStore* store) {
    store_ = store;
    counts_.clear();
    if (!store_) {
        return;
    }
    for (const auto& summary : store_->conversations().conversations) {
        if (summary.unread > 0) {
            counts_.insert(QString::fromStdString(summary.peer), summary.unread);
        }
    }
}

int64_t UnreadCounts::total() const {
    int64_t sum = 0;
    for (const int64_t n : counts_) {
        sum += n;
    }
    return sum;
}

void UnreadCounts::arrived_unseen(const QString& peer) {
    if (store_) {
        counts_.insert(peer, store_->unread_count(peer.toStdString()));
    } else {
        counts_.insert(peer, of(peer) + 1);
    }
}

void UnreadCounts::seen(const QString& peer, int64_t seq) {
    const int64_t left = store_ && seq > 0 ? store_->mark_read(peer.toStdString(), seq) : 0;
    if (left > 0) {
        counts_.insert(peer, left);
    } else {
        counts_.remove(peer);
    }
}

QString window_title(const QString& base, int64_t unread) {
    return unread > 0 ? base + QStringLiteral(" (%1)").arg(unread) : base;
}

} // namespace vesparo
