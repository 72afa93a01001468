/*
 * Keeps a sliding run of chunks over one conversation's stored rows. held_ describes what the
 * window shows and below_ what is newer but not shown; both carry bounds and counts only, while
 * the entries go to the caller as they are read. Scrolling up moves chunks from the bottom of
 * held_ into below_, scrolling down reads them back by their bound, and live() either extends the
 * bottom or queues new rows in below_. open() sets the bounds the other calls start from.
 */
#include "history_pager.h"

#include <algorithm>
#include <utility>

namespace vesparo {
namespace {

// Pages read back when texts arrived while the window did not look; texts
// beyond are left to scrolling (they stay in the store).
constexpr int MAX_CATCH_UP_PAGES = 20;

// One past the newest seq, wherever that row sits: entries come oldest first, so the last one is
// enough, while the damaged rows are all compared. Entries ending at 41 and a damaged row 43 give
// 44; an empty page gives 1.
int64_t row_upper(const HistoryPage& page) {
    int64_t newest = 0;
    if (!page.entries.empty()) {
        newest = page.entries.back().seq;
    }
    for (const auto& damaged : page.damaged) {
        newest = std::max(newest, damaged.seq);
    }
    return newest + 1;
}

} // namespace

HistoryPager::HistoryPager(const HistoryStore& store, std::string peer, PagerLimits limits)
    : store_(store), peer_(std::move(peer)), limits_(limits) {}

HistoryPager::Fetched HistoryPager::fetch(std::optional<int64_t> before, size_t limit) const {
    HistoryPage page = store_.page(peer_, before, limit);
    Chunk chunk;
    chunk.upper = before ? *before : row_upper(page);
    chunk.rows = page.entries.size() + page.damaged.size();
    chunk.shown = page.entries.size();
    chunk.older = page.older;
    return {chunk, std::move(page.entries)};
}

std::vector<HistoryEntry> HistoryPager::open() {
    held_.clear();
    below_.clear();
    Fetched newest = fetch(std::nullopt, limits_.page);
    start_reached_ = !newest.chunk.older;
    // With nothing stored this is 1, so newest_seq() reads 0 and live() takes the first row that
    // arrives.
    newest_upper_ = std::max<int64_t>(newest.chunk.upper, 1);
    if (newest.chunk.rows > 0) {
        held_.push_back(newest.chunk);
    }
    return std::move(newest.entries);
}

bool HistoryPager::has_older() const {
    return !start_reached_ && !held_.empty() && held_.front().older.has_value();
}

size_t HistoryPager::held_entries() const {
    size_t n = 0;
    for (const auto& chunk : held_) {
        n += chunk.shown;
    }
    return n;
}

PagerChange HistoryPager::older() {
    if (!has_older()) {
        return {};
    }
    Fetched above = fetch(held_.front().older, limits_.page);
    // The cursor promised more but no row came: treated as the start, or has_older() would stay
    // true and the same read repeat.
    if (above.chunk.rows == 0) {
        start_reached_ = true;
        return {};
    }
    start_reached_ = !above.chunk.older;
    held_.push_front(above.chunk);
    return {std::move(above.entries), drop_back_over_limit()};
}

PagerChange HistoryPager::newer() {
    if (below_.empty()) {
        return {};
    }
    const Chunk wanted = below_.front();
    below_.pop_front();
    // The limit is `rows`, not `shown`, because damaged rows take up places in a page too.
    Fetched again = fetch(wanted.upper, wanted.rows);
    held_.push_back(again.chunk);
    return {std::move(again.entries), drop_front_over_limit()};
}

PagerChange HistoryPager::live(bool following) {
    std::vector<Fetched> fresh = since(newest_upper_);
    PagerChange change;
    for (auto& part : fresh) {
        // Texts come one or a few at a time: they join the newest chunk while
        // it has room, or a live text would count as a whole page.
        const bool joins = below_.empty() && !held_.empty() &&
                           held_.back().upper == newest_upper_ &&
                           held_.back().rows + part.chunk.rows <= limits_.page;
        // Moved only after `joins` compared the old bound with the chunk's. Once one part has gone
        // to below_, `show` is false for the parts after it, which keeps them in order.
        newest_upper_ = std::max(newest_upper_, part.chunk.upper);
        const bool show = below_.empty() && (following || joins || held_.empty() ||
                                             held_.size() < limits_.max_chunks);
        if (!show) {
            below_.push_back(part.chunk);
            continue;
        }
        if (joins) {
            Chunk& newest = held_.back();
            newest.upper = part.chunk.upper;
            newest.rows += part.chunk.rows;
            newest.shown += part.chunk.shown;
        } else {
            held_.push_back(part.chunk);
        }
        change.entries.insert(change.entries.end(), std::make_move_iterator(part.entries.begin()),
                              std::make_move_iterator(part.entries.end()));
    }
    if (following) {
        change.drop = drop_front_over_limit();
    }
    return change;
}

// Pages from the newest down to `bound`, oldest first; each becomes a chunk.
std::vector<HistoryPager::Fetched> HistoryPager::since(int64_t bound) const {
    std::vector<Fetched> parts;
    std::optional<int64_t> cursor;
    for (int round = 0; round < MAX_CATCH_UP_PAGES; ++round) {
        HistoryPage page = store_.page(peer_, cursor, limits_.page);
        Fetched part;
        part.chunk.upper = cursor ? *cursor : row_upper(page);
        for (auto& entry : page.entries) {
            // A page can reach across the bound; the rows under it are known already.
            if (entry.seq >= bound) {
                part.entries.push_back(std::move(entry));
            }
        }
        const auto newer_rows = std::count_if(page.damaged.begin(), page.damaged.end(),
                                              [&](const DamagedRow& d) { return d.seq >= bound; });
        part.chunk.rows = part.entries.size() + static_cast<size_t>(newer_rows);
        part.chunk.shown = part.entries.size();
        if (part.chunk.rows == 0) {
            break;
        }
        const bool reached = part.chunk.rows < page.entries.size() + page.damaged.size() ||
                             !page.older || *page.older <= bound;
        // With a bound of 70, a page of 31 to 80 keeps 70 to 80, and the page above must continue
        // below 70, not below 31.
        part.chunk.older = part.entries.empty() ? page.older : part.entries.front().seq;
        parts.push_back(std::move(part));
        if (reached) {
            break;
        }
        cursor = page.older;
    }
    // Read newest first, but live() appends oldest first.
    std::reverse(parts.begin(), parts.end());
    return parts;
}

size_t HistoryPager::drop_front_over_limit() {
    size_t dropped = 0;
    while (held_.size() > limits_.max_chunks) {
        dropped += held_.front().shown;
        held_.pop_front();
        // What was dropped can be loaded again through the new front's cursor, so there is
        // something older once more.
        start_reached_ = false;
    }
    return dropped;
}

size_t HistoryPager::drop_back_over_limit() {
    size_t dropped = 0;
    while (held_.size() > limits_.max_chunks) {
        dropped += held_.back().shown;
        // The bottom chunk goes first, so the nearest ends in front: dropping F, then E, leaves
        // below_ as E, F.
        below_.push_front(held_.back());
        held_.pop_back();
    }
    return dropped;
}

} // namespace vesparo
