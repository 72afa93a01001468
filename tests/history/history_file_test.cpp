// The database file as someone who copies it sees it: no texts, peers, IDs or
// times in the clear, owner-only modes, and a header that refuses a wrong key
// or a file that is not a history.
#include <sodium.h>
#include <sys/stat.h>

#include "history_limits.h"
#include "history_test_util.h"

namespace vesparo::test {
namespace {

// Most significant byte first: 258 gives six zero bytes, then 01 and 02. The cast to unsigned
// makes the shifted value a plain bit pattern for negative input too.
std::string be_bytes(int64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i)
        s[7 - i] = static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
    return s;
}

std::string le_bytes(int64_t v) {
    std::string s = be_bytes(v);
    return std::string(s.rbegin(), s.rend());
}

std::string side_files(const fs::path& path) {
    // SQLite can hold page contents in its side files as well as in the database, so a search of
    // the main file alone could miss bytes that are on disk.
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        all += file_bytes(path.string() + suffix);
    return all;
}

struct Secrets {
    std::vector<std::string> needles; // what must never show
    std::vector<HistoryEntry> entries;
};

// Each entry gives six needles: peer, text, ID and the time in three forms, as the file could hold
// it in either byte order or as digits. The random parts keep a needle from turning up in the file
// by chance.
Secrets distinctive_entries() {
    Secrets s;
    for (int i = 0; i < 40; ++i) {
        const std::string peer = "peer-" + b64(random_bytes(9));
        const std::string text = "text-" + b64(random_bytes(12));
        const std::string id = "envelope-" + b64(random_bytes(9));
        const int64_t time = 1'700'000'000'000 + i * 7919;
        HistoryEntry e = text_entry(peer, i % 2 ? Direction::In : Direction::Out, text, id, time);
        s.entries.push_back(e);
        s.needles.insert(s.needles.end(),
                         {peer, text, id, be_bytes(time), le_bytes(time), std::to_string(time)});
    }
    return s;
}

TEST_F(HistoryTest, FileBytesShowNoTextsPeersIdsOrTimes) {
    const Secrets s = distinctive_entries();
    {
        auto store = open_store();
        for (const auto& e : s.entries) {
            ASSERT_TRUE(store->append(e));
            // The note takes the same text, so one needle covers both kinds of entry.
            ASSERT_TRUE(store->append(note_entry(e.peer, NoteType::SessionEstablished, e.text)));
        }
        // Entry 0 is outgoing because its index is even, so it can be marked Sent. The update and
        // the deletion add two more ways of writing to the file. Entry 1 is left alone because it
        // is read back below.
        ASSERT_TRUE(
            store->update_state(s.entries[0].peer, *s.entries[0].message_id, StoredState::Sent));
        ASSERT_TRUE(store->delete_conversation(s.entries[2].peer));
        // While open, the newest writes sit in the WAL.
        ASSERT_TRUE(fs::exists(path.string() + "-wal"));
        // Read before the store closes: closing the last connection normally moves the WAL into
        // the database and removes it, and its bytes could no longer be searched.
        const std::string open_bytes = side_files(path);
        for (const auto& n : s.needles)
            ASSERT_EQ(open_bytes.find(n), std::string::npos) << "found in the open files: " << n;
        // The store's own reads see them, so the search would have found them in the clear.
        ASSERT_EQ(store->latest(s.entries[1].peer, 5).entries.at(0).text, s.entries[1].text);
    }
    const std::string closed = side_files(path);
    // Guards the searches below, which would all succeed on an empty or nearly empty read.
    ASSERT_GT(closed.size(), 4096u);
    for (const auto& n : s.needles)
        EXPECT_EQ(closed.find(n), std::string::npos) << "found after close: " << n;
}

TEST_F(HistoryTest, DeletedConversationsLeaveNoSealedBytesBehind) {
    std::vector<Bytes> bob_rows;
    {
        auto store = open_store();
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(store->append(text_entry("alice", Direction::In, std::string(100, 'a'))));
            ASSERT_TRUE(store->append(text_entry("bob", Direction::In, std::string(100, 'b'))));
        }
        auto db = raw();
        // The two peers are appended in turn, alice first, so seq 2 is bob's first row. Its
        // peer_hash then selects his other rows without the test having to compute the hash.
        Statement st(*db, "SELECT body FROM entries WHERE peer_hash = (SELECT peer_hash FROM "
                          "entries WHERE seq = 2)");
        // Stepping to the end also finishes the read on this second connection before the store
        // deletes the rows.
        while (st.step())
            bob_rows.push_back(st.blob(0));
        ASSERT_EQ(bob_rows.size(), 200u);
        // Shows that a sealed row can be found by this search while it exists; without it, finding
        // nothing after the deletion would prove little.
        ASSERT_NE(side_files(path).find(std::string(bob_rows[7].begin(), bob_rows[7].end())),
                  std::string::npos);
        ASSERT_TRUE(store->delete_conversation("bob"));
    }
    const std::string closed = side_files(path);
    // Only the first 40 bytes of each row are searched for, so a remnant whose tail has been
    // overwritten still counts as left behind.
    for (const Bytes& row : bob_rows)
        ASSERT_EQ(closed.find(std::string(row.begin(), row.begin() + 40)), std::string::npos);
    // The deletion must take bob's rows alone: all 200 of alice's can still be opened.
    EXPECT_EQ(open_store()->latest("alice", 500).entries.size(), 200u);
}

TEST_F(HistoryTest, PeerHashesDependOnTheSecretAndTheFile) {
    // Opens the file as plain SQLite, without the secret, and returns the hash of its single
    // conversation.
    auto peer_hash_in = [](const fs::path& file) {
        SqliteDb db(file.string());
        Statement st(db, "SELECT peer_hash FROM conversations");
        EXPECT_TRUE(st.step());
        return st.blob(0);
    };
    const fs::path other = dir / "other.db";
    const fs::path third = dir / "third.db";
    // The first two files share a secret, so a difference between them comes from the file itself;
    // the third has a secret of its own. Each temporary store is closed at the end of its
    // statement, before the hashes are read.
    HistoryStore(path, secret).append(text_entry("alice", Direction::In, "x"));
    HistoryStore(other, secret).append(text_entry("alice", Direction::In, "x"));
    HistoryStore(third, random_bytes(32)).append(text_entry("alice", Direction::In, "x"));
    const Bytes a = peer_hash_in(path);
    Bytes plain(32);
    // With a null key of length 0 this is libsodium's unkeyed hash of the five bytes of "alice",
    // at the same 32-byte length as the stored one.
    crypto_generichash(plain.data(), plain.size(), reinterpret_cast<const uint8_t*>("alice"), 5,
                       nullptr, 0);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, plain) << "an unkeyed hash would let anyone test a guessed peer";
    EXPECT_NE(a, peer_hash_in(other));
    EXPECT_NE(a, peer_hash_in(third));
}

TEST_F(HistoryTest, FilesAreOwnerOnlyWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the modes seen below are the ones the store
    // itself brings about.
    const mode_t old = ::umask(0);
    {
        auto store = open_store();
        ASSERT_TRUE(store->append(text_entry("alice", Direction::In, "x")));
        // Checked while the store is open and has written, when the -wal and -shm files exist.
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(mode_bits(path.string() + suffix), 0600u) << suffix;
    }
    ::umask(old);
    // An existing file someone widened is narrowed again.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    // Opening alone has to narrow the mode; nothing is appended here.
    open_store();
    EXPECT_EQ(mode_bits(path), 0600u);
    // Missing folders are made owner-only.
    const fs::path nested = dir / "a" / "b" / "history.db";
    // Two folder levels are missing here, so the store has to create both before it can create the
    // file.
    HistoryStore(nested, secret).append(text_entry("alice", Direction::In, "x"));
    EXPECT_EQ(mode_bits(nested.parent_path()), 0700u);
    EXPECT_EQ(mode_bits(nested), 0600u);
}

TEST_F(HistoryTest, WalModeIsKeptInTheFile) {
    open_store()->append(text_entry("alice", Direction::In, "x"));
    // A new connection reports WAL only if the mode is recorded in the file, because SQLite's
    // other journal modes last no longer than the connection that set them.
    auto db = raw();
    Statement st(*db, "PRAGMA journal_mode");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "wal");
}

TEST_F(HistoryTest, WrongSecretIsRefusedAtOpenAndChangesNothing) {
    ASSERT_TRUE(open_store()->append(text_entry("alice", Direction::In, "kept")));
    Bytes wrong = secret;
    // One flipped bit in the last byte is enough to make a different secret of the right length.
    wrong[31] ^= 1;
    EXPECT_THROW(HistoryStore(path, wrong), HistoryKeyError);
    EXPECT_THROW(HistoryStore(path, random_bytes(32)), HistoryKeyError);
    // A secret of the wrong length is bad input, so the general HistoryError is enough here; 31
    // bytes and none at all are both tried.
    EXPECT_THROW(HistoryStore(path, random_bytes(31)), HistoryError);
    EXPECT_THROW(HistoryStore(path, Bytes{}), HistoryError);
    // The right secret still opens the file and reads the entry after four refused attempts.
    EXPECT_EQ(open_store()->latest("alice", 5).entries.at(0).text, "kept");
}

// Each case alters the header or schema of a working history through plain SQL.
struct HeaderCase {
    // Names the case in failure messages.
    const char* name;
    // Run on the closed file through a plain connection, past the store's own checks.
    const char* sql;
    bool key_error; // HistoryKeyError rather than another HistoryError
};

TEST_F(HistoryTest, AlteredHeadersAndSchemasAreRefused) {
    // A salt or check value of the usual size with other bytes looks the same as a wrong secret,
    // so those two cases expect HistoryKeyError. A 15-byte salt, a missing row or a changed schema
    // is a fault in the format and expects another HistoryError.
    const std::vector<HeaderCase> cases = {
        {"salt changed", "UPDATE meta SET value = randomblob(16) WHERE name = 'salt'", true},
        {"salt shortened", "UPDATE meta SET value = randomblob(15) WHERE name = 'salt'", false},
        {"salt removed", "DELETE FROM meta WHERE name = 'salt'", false},
        {"check changed", "UPDATE meta SET value = randomblob(60) WHERE name = 'check'", true},
        {"check removed", "DELETE FROM meta WHERE name = 'check'", false},
        {"newer format", "PRAGMA user_version = 3", false},
        {"old format, new tables", "PRAGMA user_version = 1", false},
        {"pins dropped", "DROP TABLE identity_pins", false},
        {"extra table", "CREATE TABLE spy(x)", false},
        {"trigger", "CREATE TRIGGER t AFTER INSERT ON entries BEGIN DELETE FROM entries; END",
         false},
        {"index dropped", "DROP INDEX entries_by_peer", false},
    };
    for (const auto& c : cases) {
        // Every case starts from a new folder and a new history, so one alteration can't cause the
        // refusal of the next.
        fs::remove_all(dir);
        fs::create_directories(dir);
        ASSERT_TRUE(open_store()->append(text_entry("alice", Direction::In, "x")));
        raw()->exec(c.sql);
        try {
            open_store();
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const HistoryKeyError& e) {
            EXPECT_TRUE(c.key_error) << c.name << ": " << e.what();
        } catch (const HistoryError& e) {
            // Reached only by errors that are not HistoryKeyError, since the handler for that type
            // stands first.
            EXPECT_FALSE(c.key_error) << c.name << ": " << e.what();
        }
    }
}

TEST_F(HistoryTest, FilesThatAreNotHistoriesAreRefused) {
    // The explicit length of 16 keeps the zero byte that ends SQLite's magic string. With 84
    // filler bytes the third content is 100 bytes long, the size of a full SQLite header, but its
    // fields make no sense.
    const std::vector<std::pair<const char*, std::string>> contents = {
        {"random bytes",
         std::string(reinterpret_cast<const char*>(random_bytes(8192).data()), 8192)},
        {"text", "hello, not a database\n"},
        {"sqlite header only", std::string("SQLite format 3\0", 16) + std::string(84, '\xff')},
    };
    for (const auto& [name, content] : contents) {
        { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
        try {
            open_store();
            ADD_FAILURE() << name << " was accepted";
        } catch (const HistoryError& e) {
            EXPECT_NE(std::string(e.what()).find("history"), std::string::npos) << e.what();
        }
        fs::remove(path);
    }
    // Another program's database.
    raw()->exec("CREATE TABLE accounts(id INTEGER PRIMARY KEY, name TEXT)");
    // This file is a sound SQLite database, so the refusal has to come from its schema.
    EXPECT_THROW(open_store(), HistoryError);
    fs::remove(path);
    // A folder or a symbolic link in place of the file.
    fs::create_directory(path);
    EXPECT_THROW(open_store(), HistoryError);
    fs::remove(path);
    fs::create_symlink(dir / "elsewhere.db", path);
    EXPECT_THROW(open_store(), HistoryError);
    // The link points at nothing, and following it would have created the target; its absence
    // shows that the open stopped at the link.
    EXPECT_FALSE(fs::exists(dir / "elsewhere.db"));
}

} // namespace
} // namespace vesparo::test
