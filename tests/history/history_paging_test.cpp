// Scroll-back through long conversations: pages are contiguous, oldest first
// within a page, and a walk sees every entry exactly once.
#include <set>

#include "history_limits.h"
#include "history_test_util.h"

namespace vesparo::test {
namespace {

// Divisible by 4, which makes the count of bob's texts exact.
constexpr int LONG_CONVERSATION = 10000;

// `count` texts to alice, with bob's texts interleaved so alice's seqs have gaps.
void fill(HistoryStore& store, int count) {
    std::vector<HistoryEntry> batch;
    for (int i = 0; i < count; ++i) {
        batch.push_back(text_entry("alice", i % 2 ? Direction::In : Direction::Out,
                                   "text " + std::to_string(i), "a" + std::to_string(i), i));
        if (i % 4 == 0)
            batch.push_back(text_entry("bob", Direction::In, "bob " + std::to_string(i)));
        // One pass can add two entries, so the batch is sent once it has room for only one more. A
        // batch two short of the limit may still take both and land exactly on it. The last pass
        // sends whatever is left.
        if (batch.size() >= history::MAX_APPEND_BATCH - 1 || i == count - 1) {
            for (const auto& seq : store.append_all(batch))
                ASSERT_TRUE(seq);
            batch.clear();
        }
    }
}

TEST_F(HistoryTest, PagingThroughTenThousandEntriesHasNoGapsOrRepeats) {
    auto store = open_store();
    fill(*store, LONG_CONVERSATION);
    // 97 leaves a last page of 9 entries (103 * 97 = 9991), while 50 divides evenly, so there the
    // last page is full and must still report nothing older.
    for (const size_t page_size : {size_t{97}, size_t{50}, history::MAX_PAGE_ENTRIES}) {
        std::set<int64_t> seen;
        std::optional<int64_t> before;
        int expected = LONG_CONVERSATION - 1; // newest text first, page by page
        int pages = 0;
        // The bound only stops a walk whose cursor never runs out; a correct one leaves through
        // the break.
        for (; pages <= LONG_CONVERSATION; ++pages) {
            const HistoryPage page = store->page("alice", before, page_size);
            ASSERT_TRUE(page.damaged.empty());
            ASSERT_FALSE(page.entries.empty());
            // Entries run oldest first within a page, so its first number is worked out from its
            // last: with 9999 expected and 97 entries it is 9903, and the next page has to end at
            // 9902.
            const int first = expected - static_cast<int>(page.entries.size()) + 1;
            for (size_t k = 0; k < page.entries.size(); ++k) {
                const HistoryEntry& e = page.entries[k];
                ASSERT_EQ(e.text, "text " + std::to_string(first + static_cast<int>(k)));
                ASSERT_TRUE(seen.insert(e.seq).second) << "seq " << e.seq << " repeated";
                if (k > 0) {
                    ASSERT_LT(page.entries[k - 1].seq, e.seq);
                }
            }
            expected = first - 1;
            if (!page.older)
                break;
            // The cursor is the seq of the oldest entry shown, and the next page starts below it.
            // Only the last page may be short.
            ASSERT_EQ(*page.older, page.entries.front().seq);
            ASSERT_EQ(page.entries.size(), page_size);
            before = page.older;
        }
        // The last page starts at text 0, which leaves -1; any other value means the walk stopped
        // early.
        EXPECT_EQ(expected, -1) << "page size " << page_size;
        EXPECT_EQ(seen.size(), size_t{LONG_CONVERSATION});
        // The break skips the last increment, hence the + 1. The right side rounds up: 10096 / 97
        // gives 104 pages.
        EXPECT_EQ(pages + 1, (LONG_CONVERSATION + static_cast<int>(page_size) - 1) /
                                 static_cast<int>(page_size));
    }
    EXPECT_EQ(all_entries(*store, "bob", 333).size(), size_t{LONG_CONVERSATION / 4});
}

TEST_F(HistoryTest, NewEntriesDoNotDisturbAScrollBackInProgress) {
    auto store = open_store();
    fill(*store, 300);
    std::vector<HistoryEntry> walked;
    std::optional<int64_t> before;
    for (int guard = 0; guard < 100; ++guard) {
        HistoryPage page = store->page("alice", before, 40);
        // Each page is older than the ones before it, so it goes in front. The first page is read
        // before the first "late" text is appended, and later pages only go further back, so none
        // of those texts may appear.
        walked.insert(walked.begin(), page.entries.begin(), page.entries.end());
        ASSERT_TRUE(store->append(text_entry("alice", Direction::In, "late")));
        if (!page.older)
            break;
        before = page.older;
    }
    ASSERT_EQ(walked.size(), 300u);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(walked[i].text, "text " + std::to_string(i));
}

TEST_F(HistoryTest, PageLimitsAreClamped) {
    auto store = open_store();
    // Ten more than a page can hold, so a clamped result differs from the full conversation.
    fill(*store, static_cast<int>(history::MAX_PAGE_ENTRIES) + 10);
    EXPECT_EQ(store->latest("alice", 1'000'000).entries.size(), history::MAX_PAGE_ENTRIES);
    // A limit of 0 is raised to 1 rather than giving an empty page, and the cursor still points at
    // the one entry returned.
    const HistoryPage one = store->latest("alice", 0);
    ASSERT_EQ(one.entries.size(), 1u);
    EXPECT_EQ(one.older, one.entries[0].seq);
    // No entry has a seq below 1, so this page is empty; a negative cursor gives the same result
    // instead of an error or the newest page.
    EXPECT_TRUE(store->page("alice", 1, 10).entries.empty());
    EXPECT_TRUE(store->page("alice", -5, 10).entries.empty());
    EXPECT_TRUE(store->latest("nobody", 10).entries.empty());
}

} // namespace
} // namespace vesparo::test
