#pragma once
// Which stored entries of one conversation the window holds as widgets: a run of
// whole chunks (pages as the store returned them), at most a few at a time. A
// chunk dropped at one end is loaded again from the store when the user scrolls
// back to it, so a long history never sits in memory as a whole.
#include "history_store.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace vesparo {

struct PagerLimits {
    size_t page = 50;      // entries per load
    size_t max_chunks = 4; // chunks held as widgets
};

// Entries to show at one end, and how many shown entries to drop at the other.
struct PagerChange {
    std::vector<HistoryEntry> entries;
    size_t drop = 0;
};

class HistoryPager {
public:
    HistoryPager(const HistoryStore& store, std::string peer, PagerLimits limits = {});

    // The newest page; forgets whatever was held.
    std::vector<HistoryEntry> open();
    // The page above the held ones; drop counts from the bottom.
    PagerChange older();
    // The nearest dropped chunk below; drop counts from the top.
    PagerChange newer();
    // Entries stored since the newest known one. While the newest are held and
    // the user follows them they are shown (drop counts from the top); otherwise
    // they wait below for newer().
    PagerChange live(bool following);

    bool has_older() const;
    bool has_newer() const { return !below_.empty(); }
    size_t held_entries() const;
    size_t held_chunks() const { return held_.size(); }
    // The newest seq stored so far (damaged rows included), 0 when none.
    int64_t newest_seq() const { return newest_upper_ - 1; }

private:
    struct Chunk {
        int64_t upper = 0; // exclusive: page(peer, upper, rows) reloads it
        size_t rows = 0;   // damaged rows included
        size_t shown = 0;  // entries, one widget each
        std::optional<int64_t> older;
    };
    struct Fetched {
        Chunk chunk;
        std::vector<HistoryEntry> entries;
    };
    Fetched fetch(std::optional<int64_t> before, size_t limit) const;
    std::vector<Fetched> since(int64_t bound) const;
    size_t drop_front_over_limit();
    size_t drop_back_over_limit();

    const HistoryStore& store_;
    std::string peer_;
    PagerLimits limits_;
    std::deque<Chunk> held_;  // oldest first
    std::deque<Chunk> below_; // dropped below the held ones, nearest first
    int64_t newest_upper_ = 1;
    bool start_reached_ = false;
};

} // namespace vesparo
