/*
 * Gives each history test its own temporary folder and random 32-byte secret, and opens the one
 * database file in it in two ways: through the store, with the secret, or as plain SQLite without
 * it. The entry builders only fill structs in memory and write nothing. Reading a conversation
 * back goes through the store's paging, following each page's cursor until there is none.
 */
#pragma once
// Shared fixtures of the history tests: a scratch folder, a secret, entry
// builders, and raw access to the database file the way an attacker has it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history_store.h"
#include "sodium_wrapper.h"
#include "sqlite_db.h"

namespace vesparo::test {

namespace fs = std::filesystem;

inline HistoryEntry text_entry(std::string peer, Direction dir, std::string text,
                               std::optional<std::string> id = std::nullopt,
                               int64_t time_ms = 1'700'000'000'000) {
    HistoryEntry e;
    e.peer = std::move(peer);
    e.direction = dir;
    e.text = std::move(text);
    e.time_ms = time_ms;
    // The state follows from the direction: an incoming entry starts as Received, an outgoing one
    // as Pending.
    e.state = dir == Direction::In ? StoredState::Received : StoredState::Pending;
    e.message_id = std::move(id);
    return e;
}

inline HistoryEntry note_entry(std::string peer, NoteType note, std::string text = {}) {
    HistoryEntry e = text_entry(std::move(peer), Direction::In, std::move(text));
    e.kind = EntryKind::Note;
    e.note = note;
    return e;
}

inline std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline unsigned mode_bits(const fs::path& p) {
    // The mask keeps the nine permission bits and drops setuid, setgid and sticky, so a result
    // compares directly with a value such as 0600.
    return static_cast<unsigned>(fs::status(p).permissions()) & 0777u;
}

// Every entry of a conversation, oldest first, walked in pages of `page_size`.
inline std::vector<HistoryEntry> all_entries(const HistoryStore& store, const std::string& peer,
                                             size_t page_size = 200) {
    std::vector<std::vector<HistoryEntry>> pages;
    std::optional<int64_t> before;
    // The bound ends the walk even if the cursor never runs out; the entries gathered so far are
    // then returned.
    for (int guard = 0; guard < 100000; ++guard) {
        HistoryPage p = store.page(peer, before, page_size);
        pages.push_back(std::move(p.entries));
        if (!p.older)
            break;
        before = p.older;
    }
    std::vector<HistoryEntry> out;
    // Later pages hold older entries, so pages are joined in reverse while each keeps its inner
    // order: [4,5], [2,3], [1] become 1 to 5.
    for (auto it = pages.rbegin(); it != pages.rend(); ++it)
        out.insert(out.end(), it->begin(), it->end());
    return out;
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the template must be a writable string, and
        // dir is taken from it only afterwards.
        std::string tmpl = (fs::temp_directory_path() / "vesparo-history-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = dir / "history.db";
        secret = random_bytes(32);
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed cleanup there instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Each call builds a new store over the same path and secret, so a test can reopen what an
    // earlier store wrote.
    std::unique_ptr<HistoryStore> open_store() {
        return std::make_unique<HistoryStore>(path, secret);
    }

    // A plain SQLite connection to the file, for looking at and altering raw rows.
    std::unique_ptr<SqliteDb> raw() { return std::make_unique<SqliteDb>(path.string()); }

    // Returns the first column of the first row. The connection is declared before the statement,
    // so the statement is destroyed first.
    Bytes raw_blob(const std::string& sql) {
        auto db = raw();
        Statement st(*db, sql);
        EXPECT_TRUE(st.step()) << sql;
        return st.blob(0);
    }

    fs::path dir;
    fs::path path;
    Bytes secret;
};

} // namespace vesparo::test
