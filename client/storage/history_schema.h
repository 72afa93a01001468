#pragma once
// The history database's file, settings and header: created owner-only, opened in
// WAL mode, its schema compared against the one this program writes, its salt
// read and its key check opened before anything else is trusted.
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "history_keys.h"
#include "sqlite_db.h"

namespace vesparo::history {

// PRAGMA user_version of the layout this program writes. Format 1 files (without
// identity pins) are brought up to it when opened; any other value is refused.
inline constexpr int SCHEMA_VERSION = 2;
// Sealed into the header; opening it proves the secret belongs to this file.
inline constexpr std::string_view KEY_CHECK_TEXT = "vesparo history v1 key check";

// Creates the file (and missing parent folders, owner-only) with mode 0600 before
// SQLite sees it, so SQLite's -wal and -shm files, which copy the database's mode,
// are owner-only too. Narrows an existing file's mode and refuses non-regular files.
void prepare_history_file(const std::filesystem::path& path);

// WAL, synchronous=FULL, secure_delete, and no trust in the file's schema.
void configure_history_db(SqliteDb& db);

// Creates the tables and header of an empty file, checks an existing one, and
// returns the keys once the key check opened; then migrates a format-1 file. Throws HistoryKeyError
// for a wrong secret and HistoryError for a file that is not a history database.
std::unique_ptr<HistoryKeys> open_history_header(SqliteDb& db, std::span<const uint8_t> secret);

} // namespace vesparo::history
