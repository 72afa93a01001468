// A history written by the format-1 code (fixtures/history_format1.db, secret 32
// bytes of 0x11: "alice" with a received and a sent text, "b\u00e9la" with a note)
// opens, keeps every row, gains identity pins, and stays at format 2.
#include "history_schema.h"
#include "history_test_util.h"

namespace vesparo::test {
namespace {

class HistoryMigrationTest : public HistoryTest {
protected:
    void SetUp() override {
        // Goes first because the copy needs the path it prepares, and so that the secret set below
        // is the one that stays.
        HistoryTest::SetUp();
        fs::copy_file(fs::path(HISTORY_FIXTURES) / "history_format1.db", path);
        secret = Bytes(32, 0x11);
    }
    int64_t user_version() { return raw_blob("PRAGMA user_version").at(0) - '0'; }
};

TEST_F(HistoryMigrationTest, FormatOneFileKeepsItsRowsAndGainsPins) {
    // Read through a raw connection before any store is opened, because opening is what upgrades
    // the file.
    ASSERT_EQ(user_version(), 1);
    const PeerIdentityKeys alice{random_bytes(32), random_bytes(32)};
    {
        auto store = open_store();
        EXPECT_EQ(user_version(), history::SCHEMA_VERSION);
        const auto entries = all_entries(*store, "alice");
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].text, "hello from format one");
        EXPECT_EQ(entries[0].message_id, "env-1");
        EXPECT_EQ(entries[1].text, "reply");
        EXPECT_EQ(entries[1].state, StoredState::Sent);
        const auto bela = store->latest("b\xc3\xa9la", 5).entries;
        ASSERT_EQ(bela.size(), 1u);
        EXPECT_EQ(bela[0].note, NoteType::SessionEstablished);
        EXPECT_EQ(store->conversations().conversations.size(), 2u);
        EXPECT_EQ(store->unread_count("alice"), 1);
        // The upgrade makes room for pins but invents none: alice has no pin until check_and_pin
        // records the first keys it is shown.
        EXPECT_EQ(store->pin("alice"), std::nullopt);
        EXPECT_EQ(store->check_and_pin("alice", alice), PinResult::FirstSeen);
        EXPECT_TRUE(store->append(text_entry("alice", Direction::In, "after", "env-2")));
    }
    // This second open starts from a file already at the current format. Same shows that the pin
    // was saved, and three entries are the two old ones plus "after".
    auto store = open_store();
    EXPECT_EQ(store->check_and_pin("alice", alice), PinResult::Same);
    EXPECT_EQ(all_entries(*store, "alice").size(), 3u);
    EXPECT_EQ(user_version(), history::SCHEMA_VERSION);
}

TEST_F(HistoryMigrationTest, WrongSecretLeavesAFormatOneFileUntouched) {
    const std::string before = file_bytes(path);
    secret = random_bytes(32);
    EXPECT_THROW(open_store(), HistoryKeyError);
    EXPECT_EQ(user_version(), 1);
    // Comparing whole files shows that the secret is checked before the upgrade writes anything.
    EXPECT_EQ(file_bytes(path), before);
}

TEST_F(HistoryMigrationTest, AlteredFormatOneFilesAreRefused) {
    // A format-1 file has no such table, so its presence contradicts the version number.
    raw()->exec("CREATE TABLE identity_pins(x)");
    EXPECT_THROW(open_store(), HistoryError);
    // The version is still 1, so the refused open left no half-finished upgrade behind.
    EXPECT_EQ(user_version(), 1);
}

} // namespace
} // namespace vesparo::test
