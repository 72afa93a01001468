// Rows altered in the file: each bad row is skipped and named with its reason,
// the good rows around it still read, and nothing crashes.
#include <random>

#include "history_keys.h"
#include "history_limits.h"
#include "history_record.h"
#include "history_test_util.h"

namespace vesparo::test {
namespace {

// The cases below use rows 2, 3 and 4 by index, so this must be at least 5.
constexpr int ROWS_PER_PEER = 6;
// Must equal the 100000 written out in the "renumbered" statement. It lies far above the 12 seqs
// that fill() uses, so the moved row meets no existing one.
constexpr int64_t RENUMBER_BY = 100000;

// Replaces each {A} and {B} by its number, so "seq = {A}" with 5 becomes "seq = 5". Searching
// again from the start is fine, because the digits put in cannot contain a placeholder.
std::string with_seqs(std::string sql, int64_t a, int64_t b = 0) {
    for (auto [key, value] : {std::pair{std::string("{A}"), a}, std::pair{std::string("{B}"), b}})
        for (size_t at = sql.find(key); at != std::string::npos; at = sql.find(key))
            sql.replace(at, key.size(), std::to_string(value));
    return sql;
}

// Reads the first column of the first row only, so the query should name a single row.
Bytes column(SqliteDb& db, const std::string& sql) {
    Statement st(db, sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.blob(0);
}

// Exchanges one blob column between two rows, named by SQL conditions.
void swap_blobs(SqliteDb& db, const std::string& table, const std::string& col,
                const std::string& where1, const std::string& where2) {
    // Both values are read before either is written; otherwise the second read could return what
    // the first update had just stored. The conditions must not depend on the swapped column, or
    // the second update might pick another row.
    const Bytes one = column(db, "SELECT " + col + " FROM " + table + " WHERE " + where1);
    const Bytes two = column(db, "SELECT " + col + " FROM " + table + " WHERE " + where2);
    Statement(db, "UPDATE " + table + " SET " + col + " = ? WHERE " + where1).bind(1, two).run();
    Statement(db, "UPDATE " + table + " SET " + col + " = ? WHERE " + where2).bind(1, one).run();
}

// Seqs in the order of appending, so alice[i] belongs to the text "a" followed by i, and the same
// holds for bob.
struct Seqs {
    std::vector<int64_t> alice, bob;
};

class HistoryTamperTest : public HistoryTest {
protected:
    // Alice and bob each get ROWS_PER_PEER texts, interleaved.
    Seqs fill() {
        // The store is local and closes on return, so a test alters a file that no store has open.
        Seqs s;
        auto store = open_store();
        for (int i = 0; i < ROWS_PER_PEER; ++i) {
            const std::string n = std::to_string(i);
            // The result is dereferenced unchecked. That holds because each ID is new to its
            // conversation, so append returns a seq; calling this twice on the same file would
            // break it.
            s.alice.push_back(
                *store->append(text_entry("alice", Direction::In, "a" + n, "a-id-" + n)));
            s.bob.push_back(*store->append(text_entry("bob", Direction::In, "b" + n, "b-id-" + n)));
        }
        return s;
    }
};

// One way to alter the file and what alice's page must then show. The damaged seqs and the lost
// texts are kept apart because they can differ: a renumbered row is reported under its new seq,
// and a row moved over from bob costs alice none of her own texts.
struct RowCase {
    const char* name;
    std::function<void(SqliteDb&, const Seqs&)> alter;
    // Rows alice's page must report as damaged.
    std::function<std::vector<int64_t>(const Seqs&)> damaged;
    std::vector<int> unreadable_alice; // indexes of alice's texts that no longer read
};

// For statements without {B} the last argument can be left out.
void run_sql(SqliteDb& db, const char* sql, int64_t a, int64_t b = 0) {
    db.exec(with_seqs(sql, a, b));
}

std::vector<RowCase> row_cases() {
    auto alice2 = [](const Seqs& s) { return std::vector<int64_t>{s.alice[2]}; };
    // Binds the statement now and the seqs later, when the case runs: {A} becomes alice's row 2
    // and {B} bob's row 3. Only the pointer is captured, which suffices because string literals
    // live as long as the program.
    auto sql_on_alice2 = [](const char* sql) {
        return [sql](SqliteDb& db, const Seqs& s) { run_sql(db, sql, s.alice[2], s.bob[3]); };
    };
    // The first cases break the sealed bytes themselves. The later ones move intact bytes to a
    // place they were not sealed for: each body is bound to its peer hash and its seq, so changing
    // either one, or using a value sealed for another purpose, makes the row unreadable.
    return {
        {"flipped ciphertext byte",
         sql_on_alice2("UPDATE entries SET body = CAST(substr(body, 1, 30) || "
                       "(CASE WHEN substr(body, 31, 1) = x'00' THEN x'01' ELSE x'00' END) || "
                       "substr(body, 32) AS BLOB) WHERE seq = {A}"),
         alice2,
         {2}},
        {"flipped nonce byte",
         sql_on_alice2("UPDATE entries SET body = CAST((CASE WHEN substr(body, 1, 1) = x'ff' "
                       "THEN x'fe' ELSE x'ff' END) || substr(body, 2) AS BLOB) WHERE seq = {A}"),
         alice2,
         {2}},
        {"truncated",
         sql_on_alice2("UPDATE entries SET body = substr(body, 1, 10) WHERE seq = {A}"),
         alice2,
         {2}},
        {"empty", sql_on_alice2("UPDATE entries SET body = x'' WHERE seq = {A}"), alice2, {2}},
        {"oversized",
         sql_on_alice2("UPDATE entries SET body = randomblob(300000) WHERE seq = {A}"),
         alice2,
         {2}},
        {"swapped within the conversation",
         [](SqliteDb& db, const Seqs& s) {
             // Both bodies are intact and both belong to alice, yet each now lies under the
             // other's seq, so both rows are lost.
             swap_blobs(db, "entries", "body", with_seqs("seq = {A}", s.alice[2]),
                        with_seqs("seq = {A}", s.alice[4]));
         },
         [](const Seqs& s) {
             return std::vector<int64_t>{s.alice[2], s.alice[4]};
         },
         {2, 4}},
        {"bob's body under alice's row",
         sql_on_alice2("UPDATE entries SET body = (SELECT body FROM entries WHERE seq = {B}) "
                       "WHERE seq = {A}"),
         alice2,
         {2}},
        {"the conversation's sealed peer as a body",
         sql_on_alice2(
             "UPDATE entries SET body = (SELECT sealed_peer FROM conversations WHERE "
             "peer_hash = (SELECT peer_hash FROM entries WHERE seq = {A})) WHERE seq = {A}"),
         alice2,
         {2}},
        {"renumbered",
         sql_on_alice2("UPDATE entries SET seq = {A} + 100000 WHERE seq = {A}"),
         [](const Seqs& s) { return std::vector<int64_t>{s.alice[2] + RENUMBER_BY}; },
         {2}},
        {"bob's row moved to alice",
         sql_on_alice2("UPDATE entries SET peer_hash = (SELECT peer_hash FROM entries WHERE "
                       "seq = {A}) WHERE seq = {B}"),
         [](const Seqs& s) { return std::vector<int64_t>{s.bob[3]}; },
         {}},
    };
}

TEST_F(HistoryTamperTest, DamagedRowsAreSkippedAndNamed) {
    for (const RowCase& c : row_cases()) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so the damage of one does not add to the next.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const Seqs seqs = fill();
        c.alter(*raw(), seqs);

        auto store = open_store();
        // The limit of 50 is well above the row count, so good and damaged rows all fit on one
        // page.
        const HistoryPage page = store->latest("alice", 50);
        std::vector<int64_t> damaged;
        for (const auto& d : page.damaged) {
            damaged.push_back(d.seq);
            EXPECT_FALSE(d.reason.empty());
        }
        // The order counts too: the swapped pair must be reported with the lower seq first.
        EXPECT_EQ(damaged, c.damaged(seqs));
        // Every other alice text reads, under its own seq.
        std::vector<std::pair<int64_t, std::string>> expect, got;
        // Alice's texts minus the ones the case gives up. For the swap these are a0, a1, a3 and
        // a5.
        for (int i = 0; i < ROWS_PER_PEER; ++i)
            if (std::find(c.unreadable_alice.begin(), c.unreadable_alice.end(), i) ==
                c.unreadable_alice.end())
                expect.emplace_back(seqs.alice[i], "a" + std::to_string(i));
        for (const auto& e : page.entries)
            got.emplace_back(e.seq, e.text);
        EXPECT_EQ(got, expect);
        // Bob's page never shows alice's rows, whatever was moved.
        for (const auto& e : store->latest("bob", 50).entries)
            EXPECT_EQ(e.text[0], 'b');
        // Counting unread reads the same rows and skips the damaged ones.
        EXPECT_EQ(store->mark_read("alice", seqs.alice[0]),
                  static_cast<int64_t>(expect.size()) - 1);
    }
}

TEST_F(HistoryTamperTest, StateChangeOnADamagedRowFailsClearly) {
    const Seqs seqs = fill();
    run_sql(*raw(),
            "UPDATE entries SET body = CAST((CASE WHEN substr(body, 1, 1) = x'00' THEN x'01' "
            "ELSE x'00' END) || substr(body, 2) AS BLOB) WHERE seq = {A}",
            seqs.alice[1]);
    auto store = open_store();
    // Written out instead of EXPECT_THROW because the message is checked as well.
    try {
        // Received fits an incoming text, so the state rule, which also throws HistoryError, is
        // not what refuses the call. Answering false would be wrong too, since that means the ID
        // is unknown.
        store->update_state("alice", "a-id-1", StoredState::Received);
        ADD_FAILURE() << "accepted";
    } catch (const HistoryError& e) {
        EXPECT_NE(std::string(e.what()).find("damaged"), std::string::npos) << e.what();
    }
    // The failed update removed nothing further: the five intact texts still read.
    EXPECT_EQ(store->latest("alice", 50).entries.size(), size_t{ROWS_PER_PEER - 1});
}

TEST_F(HistoryTamperTest, SwappedConversationPeersAreNotListed) {
    fill();
    // A third conversation, so that one is left intact after two are swapped.
    ASSERT_TRUE(open_store()->append(text_entry("carol", Direction::Out, "c")));
    {
        auto db = raw();
        // The smallest and the largest hash name two different rows without computing any hash.
        // Only sealed_peer is exchanged, so both conditions keep meaning the same rows throughout.
        swap_blobs(*db, "conversations", "sealed_peer",
                   "peer_hash = (SELECT min(peer_hash) FROM conversations)",
                   "peer_hash = (SELECT max(peer_hash) FROM conversations)");
    }
    const ConversationList list = open_store()->conversations();
    // Each swapped row counts as damaged on its own, and the third is still listed.
    EXPECT_EQ(list.damaged, 2u);
    ASSERT_EQ(list.conversations.size(), 1u);
    const std::string& left = list.conversations[0].peer;
    // Which peer keeps its row depends on how the hashes happen to sort, so any of the three will
    // do.
    EXPECT_TRUE(left == "alice" || left == "bob" || left == "carol") << left;

    // One byte in front changes the hash of every row, so the conversation that was still listed
    // becomes damaged as well. The CAST is needed because joining with || yields text.
    raw()->exec("UPDATE conversations SET peer_hash = CAST(x'01' || peer_hash AS BLOB)");
    EXPECT_EQ(open_store()->conversations().damaged, 3u);
}

// Record bytes as the store lays them out: version, direction, state, kind, note,
// time, ID length and ID, text length and text.
Bytes record(uint8_t version, uint8_t dir, uint8_t state, uint8_t kind, uint8_t note,
             uint16_t id_len, const std::string& id, uint32_t text_len, const std::string& text) {
    // Five single-byte fields followed by the time as eight bytes, highest first: 0x018bcfe56800
    // is the 1,700,000,000,000 that the test reads back at its end.
    Bytes r{version, dir, state, kind, note, 0, 0, 1, 0x8b, 0xcf, 0xe5, 0x68, 0x00};
    // The length comes from the argument and not from the ID itself, so a case can claim more
    // bytes than there are. 60000 is written as ea 60.
    r.push_back(static_cast<uint8_t>(id_len >> 8));
    r.push_back(static_cast<uint8_t>(id_len));
    r.insert(r.end(), id.begin(), id.end());
    // Four bytes, highest first, with shifts of 24, 16, 8 and 0, so 5 becomes 00 00 00 05. This
    // length too is taken as given and may disagree with the text.
    for (int i = 3; i >= 0; --i)
        r.push_back(static_cast<uint8_t>(text_len >> (8 * i)));
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

// ISO/IEC 7816-4 padding to whole 64-byte blocks, as the store writes it.
Bytes padded(Bytes r) {
    // The marker is added even when the record already fills its blocks: 64 bytes become 65 and
    // are then filled up to 128. That way the end of the record can be found by going back over
    // the zeros to the marker.
    r.push_back(0x80);
    while (r.size() % history::PAD_BLOCK_BYTES)
        r.push_back(0);
    return r;
}

// Rows sealed with the right key and bound to the right row, but holding bytes
// the store never writes: each reads as damaged with a reason.
TEST_F(HistoryTamperTest, MalformedRecordsUnderTheRightKeyAreDamagedRows) {
    // 26 bytes in all: 13 for the fixed fields and the time, 2 and 2 for the ID, 4 and 5 for the
    // text. Padding adds the marker and 37 zeros to reach 64.
    const Bytes good = record(1, 1, 4, 1, 0, 2, "id", 5, "hello");
    Bytes trailing = good;
    // The stated text length stays 5 while six bytes follow it.
    trailing.push_back('!');
    Bytes no_marker = good;
    // Filled with zeros to a whole block, so the size is right and only the marker is missing.
    no_marker.resize(history::PAD_BLOCK_BYTES, 0);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"version 2", padded(record(2, 1, 4, 1, 0, 2, "id", 5, "hello"))},
        {"direction 7", padded(record(1, 7, 4, 1, 0, 2, "id", 5, "hello"))},
        {"in but sent", padded(record(1, 1, 2, 1, 0, 2, "id", 5, "hello"))},
        {"kind 5", padded(record(1, 1, 4, 5, 0, 2, "id", 5, "hello"))},
        {"note type on a text", padded(record(1, 1, 4, 1, 2, 2, "id", 5, "hello"))},
        {"id longer than its bytes", padded(record(1, 1, 4, 1, 0, 60000, "id", 5, "hello"))},
        {"text longer than its bytes", padded(record(1, 1, 4, 1, 0, 2, "id", 4000000, "hello"))},
        {"text shorter than its bytes", padded(trailing)},
        {"cut inside the header", padded(Bytes{1, 1, 4})},
        {"empty record", padded({})},
        {"no padding", good},
        {"no padding marker", no_marker},
        {"nothing at all", {}},
    };
    fill();
    // The keys are derived from the secret and the salt in the file, so the salt must come from
    // this very database for the test to seal as the store does.
    Bytes salt;
    {
        auto db = raw();
        Statement st(*db, "SELECT value FROM meta WHERE name = 'salt'");
        ASSERT_TRUE(st.step());
        salt = st.blob(0);
    }
    const history::HistoryKeys keys(secret, salt);
    const history::IndexHash alice = keys.peer_hash("alice");
    for (const auto& [name, plain] : cases) {
        SCOPED_TRACE(name);
        auto db = raw();
        // Picks alice's newest row, the one that a page of one entry reads. Each case overwrites
        // the same row again.
        Statement st(*db, "SELECT max(seq) FROM entries WHERE peer_hash = ?");
        st.bind(1, alice);
        ASSERT_TRUE(st.step());
        const int64_t seq = st.integer(0);
        // Sealed for exactly this peer and seq, so the body opens correctly and only the check of
        // the record inside can refuse it.
        const Bytes sealed = keys.seal(plain, history::entry_row_ad(alice, seq));
        Statement(*db, "UPDATE entries SET body = ? WHERE seq = ?")
            .bind(1, sealed)
            .bind(2, seq)
            .run();
        const HistoryPage page = open_store()->latest("alice", 1);
        // The damaged row uses up the page's single place: the page stays empty although older
        // texts of alice are intact.
        EXPECT_TRUE(page.entries.empty());
        ASSERT_EQ(page.damaged.size(), 1u);
        EXPECT_EQ(page.damaged[0].seq, seq);
        EXPECT_FALSE(page.damaged[0].reason.empty());
    }
    // The same bytes, well formed, read back: the cases above differ only in their fault.
    {
        auto db = raw();
        Statement st(*db, "SELECT max(seq) FROM entries WHERE peer_hash = ?");
        st.bind(1, alice);
        ASSERT_TRUE(st.step());
        const int64_t seq = st.integer(0);
        Statement(*db, "UPDATE entries SET body = ? WHERE seq = ?")
            .bind(1, keys.seal(padded(good), history::entry_row_ad(alice, seq)))
            .bind(2, seq)
            .run();
    }
    const HistoryPage page = open_store()->latest("alice", 1);
    ASSERT_EQ(page.entries.size(), 1u);
    EXPECT_EQ(page.entries[0].text, "hello");
    EXPECT_EQ(page.entries[0].message_id, "id");
    EXPECT_EQ(page.entries[0].time_ms, 1'700'000'000'000);
}

// Random bytes written over pages of the file: SQLite or the store may refuse
// the file or rows, but every failure is an exception and the process stays up.
TEST_F(HistoryTamperTest, OverwrittenPagesNeverCrash) {
    // A fixed seed gives the same sequence of numbers on each run. The generator is not reset
    // between rounds, so each round hits other places.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 24; ++round) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            auto store = open_store();
            std::vector<HistoryEntry> batch;
            // Every third entry goes to bob, which makes 100 for him and 200 for alice. The
            // varying lengths spread the rows unevenly over the pages.
            for (int i = 0; i < 300; ++i)
                batch.push_back(text_entry(i % 3 ? "alice" : "bob", Direction::In,
                                           std::string(40 + i % 90, 'x'), std::to_string(i)));
            store->append_all(batch);
        }
        std::string bytes = file_bytes(path);
        // Also keeps the arithmetic below valid: beyond 8192 bytes the modulus is above 4032, so
        // it can be neither zero nor wrapped around.
        ASSERT_GT(bytes.size(), 8192u);
        for (int hit = 0; hit < 3; ++hit) {
            // Starting at 4096 spares the beginning of the file, including SQLite's header, so the
            // damage reaches deeper than the first look at the file. Leaving out the last 64 bytes
            // keeps each overwrite within the buffer.
            const size_t at = 4096 + rng() % (bytes.size() - 4096 - 64);
            for (size_t k = 0; k < 64; ++k)
                bytes[at + k] = static_cast<char>(rng());
        }
        // The temporary stream is closed at the end of the statement, so the store below opens a
        // completely written file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        // The first call that throws ends the round. Only Error counts as a refusal; any other
        // exception leaves the loop and fails the test.
        try {
            auto store = open_store();
            all_entries(*store, "alice");
            store->conversations();
            store->mark_read("bob", 0);
            // Writing is tried last, so a file that got through the reads also has to take a new
            // entry or refuse it.
            store->append(text_entry("alice", Direction::In, "after"));
        } catch (const Error&) {
            // A clear refusal is a fine outcome.
        }
    }
}

} // namespace
} // namespace vesparo::test
