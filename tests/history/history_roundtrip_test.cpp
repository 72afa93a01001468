// Every field survives a store and a reopen; invalid entries are refused whole;
// message IDs dedupe per conversation; states, unread counts and deletion.
#include <limits>

#include "history_limits.h"
#include "history_test_util.h"

namespace vesparo::test {
namespace {

using history::MAX_MESSAGE_ID_BYTES;
using history::MAX_PEER_ID_BYTES;
using history::MAX_TEXT_BYTES;

// The entry is taken by value, so the caller's base stays as it was and each case departs from it
// only where its lambda says.
HistoryEntry with(HistoryEntry e, const std::function<void(HistoryEntry&)>& change) {
    change(e);
    return e;
}

// One entry per case; each goes to its own conversation so each is read back alone.
std::vector<HistoryEntry> every_field_case() {
    const auto base = text_entry("p", Direction::In, "hello");
    // The first byte is a NUL, so building the string from the pointer alone would give an empty
    // one. The length is passed instead, less one for the NUL that the compiler adds to the
    // literal.
    static const char raw_bytes[] = "\0\x01\xff\xfe bytes \x80";
    const std::string binary(raw_bytes, sizeof raw_bytes - 1); // NUL and non-UTF-8 included
    // Together the cases pair each direction with states it allows, use notes with and without
    // text or an ID, and put times and lengths at their extremes. The peers must stay distinct,
    // since the test expects exactly one entry per conversation.
    return {
        with(base, [](auto& e) { e.peer = "alice"; }),
        with(base,
             [](auto& e) {
                 // The base is a received text, and an outgoing entry may not be Received, so
                 // direction and state have to change together.
                 e.peer = "bob", e.direction = Direction::Out, e.state = StoredState::Pending,
                 e.message_id = "out-1";
             }),
        with(base,
             [](auto& e) {
                 e.peer = "carol", e.direction = Direction::Out, e.state = StoredState::Sent;
             }),
        with(base,
             [](auto& e) {
                 // A time below zero shows that the sign survives storage.
                 e.peer = "dave", e.direction = Direction::Out, e.state = StoredState::Failed,
                 e.time_ms = -1;
             }),
        with(base,
             [](auto& e) {
                 // A note needs both the kind and a note type; either without the other is
                 // refused. The text may be empty.
                 e.peer = "erin", e.kind = EntryKind::Note, e.note = NoteType::SessionEstablished,
                 e.text = "";
             }),
        with(base,
             [](auto& e) {
                 // A note may carry a message ID, and here it also keeps the base's text.
                 e.peer = "frank", e.kind = EntryKind::Note, e.note = NoteType::Undecryptable,
                 e.message_id = "env-9";
             }),
        with(base,
             [](auto& e) {
                 // Zero is an ordinary time and must not be taken for a missing one.
                 e.peer = "grace", e.kind = EntryKind::Note, e.note = NoteType::SafetyNumberChanged,
                 e.time_ms = 0;
             }),
        with(base,
             [&](auto& e) {
                 // The peer holds multi-byte UTF-8 and the text is not UTF-8 at all, so neither
                 // may be converted or cut at a NUL on the way.
                 e.peer = "Zoë 🐝", e.text = binary, e.time_ms = std::numeric_limits<int64_t>::min();
             }),
        with(base,
             [](auto& e) {
                 // Peer, text and ID sit exactly at their limits, which are inclusive: one byte
                 // more of any of them is refused in the next test.
                 e.peer = std::string(MAX_PEER_ID_BYTES, 'p'),
                 e.text = std::string(MAX_TEXT_BYTES, 'x'),
                 e.time_ms = std::numeric_limits<int64_t>::max(),
                 e.message_id = std::string(MAX_MESSAGE_ID_BYTES, 'm');
             }),
        with(base, [](auto& e) { e.peer = "q", e.text = "", e.message_id = "1"; }),
    };
}

TEST_F(HistoryTest, EveryFieldRoundTripsThroughReopen) {
    auto cases = every_field_case();
    {
        auto store = open_store();
        for (auto& e : cases) {
            // The store picks the seq and hands it back. It has to be copied into the expected
            // entry, because the comparisons below cover the whole entry, seq included.
            const auto seq = store->append(e);
            ASSERT_TRUE(seq);
            e.seq = *seq;
        }
        // Checked once while the writing store is open and again after a reopen, which separates a
        // fault in writing from one in what the file keeps.
        for (const auto& e : cases)
            EXPECT_EQ(store->latest(e.peer, 10).entries, std::vector<HistoryEntry>{e});
    }
    auto store = open_store();
    for (const auto& e : cases) {
        const HistoryPage page = store->latest(e.peer, 10);
        // One case has a peer of the maximum length, so the message shows just its first 20 bytes.
        EXPECT_EQ(page.entries, std::vector<HistoryEntry>{e}) << e.peer.substr(0, 20);
        EXPECT_TRUE(page.damaged.empty());
        // One entry is fewer than the ten asked for, so there is no older page to fetch.
        EXPECT_FALSE(page.older);
    }
}

TEST_F(HistoryTest, InvalidEntriesAreRefusedAndNothingOfTheBatchIsStored) {
    // Valid as it stands, so each case below is refused for its one change alone.
    const auto ok = text_entry("alice", Direction::In, "fine");
    // The lengths go one byte past their limits, and the casts make enum values the store does not
    // know. Other cases combine values that are valid singly but not together, such as an incoming
    // entry that is still pending.
    const std::vector<std::pair<const char*, HistoryEntry>> bad = {
        {"empty peer", with(ok, [](auto& e) { e.peer.clear(); })},
        {"long peer", with(ok, [](auto& e) { e.peer.assign(MAX_PEER_ID_BYTES + 1, 'p'); })},
        {"long text", with(ok, [](auto& e) { e.text.assign(MAX_TEXT_BYTES + 1, 't'); })},
        {"empty id", with(ok, [](auto& e) { e.message_id = ""; })},
        {"long id",
         with(ok, [](auto& e) { e.message_id = std::string(MAX_MESSAGE_ID_BYTES + 1, 'i'); })},
        {"direction 0", with(ok, [](auto& e) { e.direction = static_cast<Direction>(0); })},
        {"direction 3", with(ok, [](auto& e) { e.direction = static_cast<Direction>(3); })},
        {"in but pending", with(ok, [](auto& e) { e.state = StoredState::Pending; })},
        {"out but received", with(ok, [](auto& e) { e.direction = Direction::Out; })},
        {"state 9", with(ok, [](auto& e) { e.state = static_cast<StoredState>(9); })},
        {"kind 0", with(ok, [](auto& e) { e.kind = static_cast<EntryKind>(0); })},
        {"text with note", with(ok, [](auto& e) { e.note = NoteType::Undecryptable; })},
        {"note without type", with(ok, [](auto& e) { e.kind = EntryKind::Note; })},
        {"note type 9",
         with(ok, [](auto& e) { e.kind = EntryKind::Note, e.note = static_cast<NoteType>(9); })},
    };
    auto store = open_store();
    for (const auto& [name, entry] : bad) {
        EXPECT_THROW(store->append(entry), HistoryError) << name;
        // The valid entry comes first, so a store that wrote entries while still checking the rest
        // would leave it behind. The checks after the loop would then find it.
        const std::vector<HistoryEntry> batch{ok, entry};
        EXPECT_THROW(store->append_all(batch), HistoryError) << name;
    }
    // Not even an empty conversation may remain for alice.
    EXPECT_TRUE(store->conversations().conversations.empty());
    EXPECT_TRUE(store->latest("alice", 10).entries.empty());

    // One entry over the batch limit. Each entry is valid, so the count is the only reason to
    // refuse, and the batch is refused whole rather than cut to size.
    const std::vector<HistoryEntry> too_many(history::MAX_APPEND_BATCH + 1, ok);
    EXPECT_THROW(store->append_all(too_many), HistoryError);
    EXPECT_TRUE(store->latest("alice", 10).entries.empty());
}

TEST_F(HistoryTest, MessageIdIsStoredOncePerConversation) {
    auto store = open_store();
    const auto first = text_entry("alice", Direction::In, "one", "env-1");
    ASSERT_TRUE(store->append(first));
    // A repeated ID is no error: append returns no seq and keeps the first text, which the list
    // further down confirms with "one".
    EXPECT_FALSE(store->append(with(first, [](auto& e) { e.text = "replayed"; })));
    // Senders pick envelope IDs, so another conversation may use the same one.
    EXPECT_TRUE(store->append(with(first, [](auto& e) { e.peer = "bob"; })));
    // Twice within one batch: the first counts.
    const std::vector<HistoryEntry> batch{text_entry("alice", Direction::In, "two", "env-2"),
                                          text_entry("alice", Direction::In, "2b", "env-2"),
                                          text_entry("alice", Direction::In, "no id"),
                                          text_entry("alice", Direction::In, "no id")};
    // The result has one slot per input in the same order, and a duplicate leaves its slot empty.
    // Entries without an ID are not compared with each other, so both "no id" texts are stored.
    const auto seqs = store->append_all(batch);
    ASSERT_EQ(seqs.size(), 4u);
    EXPECT_TRUE(seqs[0] && !seqs[1] && seqs[2] && seqs[3]);

    // The right side runs first, so the new store opens while the old one still exists, and both
    // must be able to hold the file for that moment.
    store = open_store();
    // The ID is still known after the reopen, so it is recognised from the file and not from
    // memory.
    EXPECT_FALSE(store->append(first));
    std::vector<std::string> texts;
    for (const auto& e : store->latest("alice", 50).entries)
        texts.push_back(e.text);
    // A page lists its entries oldest first. Neither "replayed" nor "2b" left a trace.
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "no id", "no id"}));
    EXPECT_EQ(store->unread_count("alice"), 4);
}

TEST_F(HistoryTest, DeliveryStateChangesOnlyTheNamedEntry) {
    auto store = open_store();
    const auto out = text_entry("alice", Direction::Out, "sent by me", "out-7", 42);
    const auto seq = store->append(out);
    ASSERT_TRUE(store->append(text_entry("alice", Direction::Out, "other", "out-8")));
    ASSERT_TRUE(store->append(text_entry("alice", Direction::In, "theirs", "env-1")));

    // The ID is looked up within one conversation, so an unknown ID and a known one under another
    // peer both answer false.
    EXPECT_TRUE(store->update_state("alice", "out-7", StoredState::Sent));
    EXPECT_FALSE(store->update_state("alice", "nope", StoredState::Sent));
    EXPECT_FALSE(store->update_state("bob", "out-7", StoredState::Failed));
    // Here the entry exists but the state does not fit its direction, which is an error and not a
    // plain "not found".
    EXPECT_THROW(store->update_state("alice", "env-1", StoredState::Sent), HistoryError);
    EXPECT_THROW(store->update_state("alice", "out-8", StoredState::Received), HistoryError);

    store = open_store();
    const auto entries = store->latest("alice", 10).entries;
    ASSERT_EQ(entries.size(), 3u);
    // The expected entry is the one appended, with just the seq and the new state filled in, so a
    // change to any other field would show.
    HistoryEntry expect = out;
    expect.seq = *seq;
    expect.state = StoredState::Sent;
    EXPECT_EQ(entries[0], expect);
    // Outgoing texts start as Pending, and the update of out-7 did not touch this one.
    EXPECT_EQ(entries[1].state, StoredState::Pending);
    EXPECT_EQ(entries[2].state, StoredState::Received);
}

TEST_F(HistoryTest, UnreadCountsReceivedTextsAfterTheReadPosition) {
    auto store = open_store();
    const auto r1 = store->append(text_entry("bob", Direction::In, "1"));
    const auto r2 = store->append(text_entry("bob", Direction::In, "2"));
    ASSERT_TRUE(store->append(text_entry("bob", Direction::Out, "mine")));
    // Neither the outgoing text nor the note counts as unread, so the five entries give three.
    ASSERT_TRUE(store->append(note_entry("bob", NoteType::SafetyNumberChanged)));
    const auto r3 = store->append(text_entry("bob", Direction::In, "3"));
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(store->unread_count("bob"), 3);
    // An unknown peer has zero unread entries; it is not an error, and marking it read is not one
    // either.
    EXPECT_EQ(store->unread_count("nobody"), 0);
    EXPECT_EQ(store->mark_read("nobody", 100), 0);

    // The return value is what is still unread: with the position at the second text, only "3" is
    // left.
    EXPECT_EQ(store->mark_read("bob", *r2), 1);
    EXPECT_EQ(store->mark_read("bob", *r1), 1) << "the read position never moves back";
    store = open_store();
    EXPECT_EQ(store->unread_count("bob"), 1);
    // A position beyond the newest entry is allowed and leaves nothing unread.
    EXPECT_EQ(store->mark_read("bob", std::numeric_limits<int64_t>::max()), 0);
    // The position stopped at the newest entry, so a later text is unread.
    ASSERT_TRUE(store->append(text_entry("bob", Direction::In, "4")));
    // Had the huge position been stored as given, the new text would lie before it and this would
    // be 0.
    EXPECT_EQ(store->unread_count("bob"), 1);
    const auto list = store->conversations().conversations;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].unread, 1);
}

TEST_F(HistoryTest, ConversationsListPeersByLatestActivity) {
    auto store = open_store();
    ASSERT_TRUE(store->append(text_entry("alice", Direction::In, "a")));
    ASSERT_TRUE(store->append(text_entry("bob", Direction::Out, "b")));
    ASSERT_TRUE(store->append(text_entry("carol", Direction::In, "c")));
    const auto last = store->append(text_entry("alice", Direction::Out, "a2"));
    // A second store reads the file while the first is still open, so each append must already be
    // visible to another connection.
    const auto list = open_store()->conversations();
    ASSERT_EQ(list.conversations.size(), 3u);
    EXPECT_EQ(list.damaged, 0u);
    EXPECT_EQ(list.conversations[0].peer, "alice");
    EXPECT_EQ(list.conversations[0].last_seq, *last);
    // Her first text is unread. The newer one put her at the top of the list but is outgoing, so
    // it does not count.
    EXPECT_EQ(list.conversations[0].unread, 1);
    EXPECT_EQ(list.conversations[1].peer, "carol");
    EXPECT_EQ(list.conversations[2].peer, "bob");
    EXPECT_EQ(list.conversations[2].unread, 0);
}

TEST_F(HistoryTest, DeleteConversationRemovesOnlyThatPeer) {
    auto store = open_store();
    // The peers' rows are interleaved and share the same message IDs, so the deletion has to
    // choose rows by peer and not by a seq range or an ID.
    for (int i = 0; i < 20; ++i)
        for (const char* peer : {"alice", "carol", "bob"}) // bob holds the top seq
            ASSERT_TRUE(store->append(text_entry(peer, Direction::In, peer + std::to_string(i),
                                                 "id-" + std::to_string(i))));
    // Noted before the deletion because it is the highest seq in the file, the one a store that
    // simply counted on from its remaining rows would hand out again.
    const int64_t bob_last = store->latest("bob", 1).entries.at(0).seq;
    EXPECT_TRUE(store->delete_conversation("bob"));
    EXPECT_FALSE(store->delete_conversation("bob"));

    store = open_store();
    EXPECT_TRUE(store->latest("bob", 50).entries.empty());
    EXPECT_EQ(store->unread_count("bob"), 0);
    for (const char* peer : {"alice", "carol"}) {
        const auto entries = all_entries(*store, peer, 7);
        ASSERT_EQ(entries.size(), 20u) << peer;
        EXPECT_EQ(entries.back().text, peer + std::string("19"));
        EXPECT_EQ(store->unread_count(peer), 20);
    }
    std::vector<std::string> peers;
    for (const auto& c : store->conversations().conversations)
        peers.push_back(c.peer);
    // In each round carol is written after alice, so her last entry is the newer one.
    EXPECT_EQ(peers, (std::vector<std::string>{"carol", "alice"}));

    // A new conversation with the same peer starts empty, its IDs free again, and
    // no seq is handed out twice.
    const auto again = store->append(text_entry("bob", Direction::In, "back", "id-3"));
    ASSERT_TRUE(again);
    EXPECT_GT(*again, bob_last);
    // The old read position and the old entries must not affect the new conversation: one text,
    // one unread.
    EXPECT_EQ(store->unread_count("bob"), 1);
    EXPECT_EQ(store->latest("bob", 50).entries.size(), 1u);
}

} // namespace
} // namespace vesparo::test
