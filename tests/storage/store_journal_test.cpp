// The session store's journal: lines that extend the sessions file they were
// written beside, replayed in order at load, emptied by every whole write.
#include <string>

#include <gtest/gtest.h>

#include "atomic_file.h"
#include "session_persist.h"
#include "storage_test_util.h"

namespace vesparo {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;
using test::file_text;
using test::sample_state;
using test::stdout_of;

const char* const PASS = "journal passphrase";

OutboxRecord entry(int n, const std::string& text, size_t envelope_chars = 0) {
    OutboxRecord r;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n);
    r.id = id;
    r.peer = "zoe";
    r.text = text;
    if (envelope_chars > 0) {
        r.set_envelope(ordered_json{{"envelope_id", r.id},
                                    {"sender_id", "bob"},
                                    {"recipient_id", "zoe"},
                                    {"ciphertext", std::string(envelope_chars, 'A')},
                                    {"header", "{}"},
                                    {"is_prekey_message", false}});
    }
    return r;
}

std::vector<std::string> texts_of(const OutboxRecords& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.text);
    }
    return out;
}

class StoreJournalTest : public test::StorageTest {
public:
    void SetUp() override {
        StorageTest::SetUp();
        path = dir / "bob_sessions.json";
        salt = dir / "bob_sessions_salt.bin";
        store = SessionStore(path, salt);
        store.unlock(PASS);
        states["zoe"] = sample_state(1, 0);
        states["adam"] = sample_state(2, 1);
        outbox = {entry(1, "first"), entry(2, "second")};
        store.save(states, {}, &outbox);
    }
    SessionStore fresh() const {
        SessionStore s(path, salt);
        s.unlock(PASS);
        return s;
    }
    fs::path path;
    fs::path salt;
    SessionStore store{"", ""};
    SessionMap states;
    OutboxRecords outbox;
};

TEST_F(StoreJournalTest, LinesExtendTheFileUntilTheNextWholeWrite) {
    const std::string file_before = file_text(path);
    states["zoe"] = sample_state(7, 2); // encrypted a text: the state moved on
    outbox[0] = entry(1, "first", 40);  // ... that text, now with its envelope
    outbox.push_back(entry(3, "third"));
    ASSERT_TRUE(store.append(states, {}, outbox, {{"zoe"}, {outbox[0].id, outbox[2].id}, {}}));
    const std::string removed = outbox[1].id;
    outbox.erase(outbox.begin() + 1); // taken by the relay
    ASSERT_TRUE(store.append(states, {}, outbox, {{}, {}, {removed}}));
    EXPECT_EQ(file_text(path), file_before); // the small writes only
    EXPECT_GT(fs::file_size(store.journal_path()), 0u);

    SessionStore s = fresh();
    EXPECT_EQ(s.load(), states);
    const LoadedOutbox got = s.load_outbox();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(texts_of(got.records), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(got.records[0].envelope, outbox[0].envelope);

    store.save(states, {}, &outbox);
    EXPECT_EQ(fs::file_size(store.journal_path()), 0u);
    SessionStore again = fresh();
    EXPECT_EQ(again.load(), states);
    EXPECT_EQ(texts_of(again.load_outbox().records), (std::vector<std::string>{"first", "third"}));
}

TEST_F(StoreJournalTest, LinesCarryThePreviousSessionsOfAPeer) {
    PreviousSessions previous = {{"zoe", {sample_state(3, 1)}}};
    states["zoe"] = sample_state(4, 0);
    ASSERT_TRUE(store.append(states, {}, outbox, {{"zoe"}, {}, {}}, &previous));
    PreviousSessions got;
    EXPECT_EQ(fresh().load(nullptr, &got), states);
    EXPECT_EQ(got, previous);

    // A later line for the peer without any drops them.
    previous.clear();
    ASSERT_TRUE(store.append(states, {}, outbox, {{"zoe"}, {}, {}}, &previous));
    PreviousSessions after = {{"zoe", {sample_state(5, 0)}}};
    EXPECT_EQ(fresh().load(nullptr, &after), states);
    EXPECT_TRUE(after.empty());
}

TEST_F(StoreJournalTest, WithoutASessionsFileToExtendItAsksForAWholeWrite) {
    fs::remove(path);
    SessionStore s = fresh();
    EXPECT_TRUE(s.load().empty());
    EXPECT_FALSE(s.append(states, {}, outbox, {{"zoe"}, {}, {}}));
    EXPECT_FALSE(fs::exists(s.journal_path()));
}

// Lines written beside an older sessions file (a crash between the rewrite
// and emptying the journal) or torn by a crash are skipped.
TEST_F(StoreJournalTest, StaleAndTornLinesAreSkipped) {
    const RatchetState old_zoe = states["zoe"];
    states["zoe"] = sample_state(9, 0);
    ASSERT_TRUE(store.append(states, {}, outbox, {{"zoe"}, {}, {}}));
    const std::string stale = file_text(store.journal_path());
    states["zoe"] = old_zoe;
    store.save(states, {}, &outbox); // a newer sessions file
    states["adam"] = sample_state(4, 0);
    ASSERT_TRUE(store.append(states, {}, outbox, {{"adam"}, {}, {}}));
    const std::string current = file_text(store.journal_path());
    write_file_atomic(store.journal_path(), stale + current + current.substr(0, 30));
    // The next line after a torn one still reads.
    states["zoe"] = sample_state(11, 0);
    ASSERT_TRUE(store.append(states, {}, outbox, {{"zoe"}, {}, {}}));

    SessionStore s = fresh();
    std::string out;
    SessionMap got;
    out = stdout_of([&] { got = s.load(); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(got, states); // adam and zoe from their lines, not the stale one
}

TEST_F(StoreJournalTest, LineThatOpensButBreaksTheLayoutEndsTheReplay) {
    states["adam"] = sample_state(5, 0);
    ASSERT_TRUE(store.append(states, {}, outbox, {{"adam"}, {}, {}}));
    // A line under the right key and beside the right file, but not a record.
    const std::string salt_text = file_text(salt);
    const Bytes key = derive_vault_key(PASS, Bytes(salt_text.begin(), salt_text.end())).first;
    const Bytes blob = unb64(ordered_json::parse(file_text(path)).at("blob").get<std::string>());
    Bytes aad(JOURNAL_AAD_PREFIX, JOURNAL_AAD_PREFIX + std::string(JOURNAL_AAD_PREFIX).size());
    aad.insert(aad.end(), blob.begin(), blob.begin() + AEAD_NONCE_BYTES);
    const std::string bad = R"({"states":5,"upsert":[],"remove":[]})";
    const std::string line = b64(aead_encrypt(key, Bytes(bad.begin(), bad.end()), aad)) + "\n";
    write_file_atomic(store.journal_path(), file_text(store.journal_path()) + line);
    states["zoe"] = sample_state(6, 0);
    ASSERT_TRUE(store.append(states, {}, outbox, {{"zoe"}, {}, {}})); // after the bad one

    SessionStore s = fresh();
    SessionMap got;
    const std::string out = stdout_of([&] { got = s.load(); });
    EXPECT_EQ(out.rfind("[session_persist] journal refused from here on: ", 0), 0u) << out;
    EXPECT_EQ(got.at("adam"), states.at("adam")); // the line before it
    EXPECT_NE(got.at("zoe"), states.at("zoe"));   // not the one after
    LoadedOutbox o;
    stdout_of([&] { o = s.load_outbox(); });
    ASSERT_TRUE(o.error);
    EXPECT_NE(o.error->find("\"states\" is not an object"), std::string::npos) << *o.error;
}

TEST_F(StoreJournalTest, FullJournalAsksForAWholeWrite) {
    int appended = 0;
    for (int i = 0; i < 20; ++i) {
        outbox.push_back(entry(10 + i, std::string(MAX_OUTBOX_TEXT_BYTES, 'x')));
        if (!store.append(states, {}, outbox, {{}, {outbox.back().id}, {}})) {
            break;
        }
        ++appended;
    }
    EXPECT_GT(appended, 0);
    EXPECT_LT(appended, 20);
    EXPECT_LE(fs::file_size(store.journal_path()), MAX_JOURNAL_BYTES);
    // What did not fit goes into the whole write, which empties the journal.
    store.save(states, {}, &outbox);
    EXPECT_EQ(fresh().load_outbox().records.size(), outbox.size());
}

TEST_F(StoreJournalTest, OversizedJournalIsRefusedAndTheFileStillLoads) {
    write_file_atomic(store.journal_path(), std::string(MAX_JOURNAL_BYTES + 1, 'A'));
    SessionStore s = fresh();
    SessionMap got;
    const std::string out = stdout_of([&] { got = s.load(); });
    EXPECT_NE(out.find("journal is larger than"), std::string::npos) << out;
    EXPECT_EQ(got, states);
}

} // namespace
} // namespace vesparo
