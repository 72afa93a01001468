#pragma once
// Minimal RAII wrapper over the SQLite C API: one connection, prepared
// statements with positional binding. Every failure raises StoreError.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vesparo {

class StoreError : public Error {
public:
    using Error::Error;
};

class SqliteDb;

class Statement {
public:
    Statement(SqliteDb& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::span<const uint8_t> blob);
    Statement& bind_null(int index);
    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    // Makes the statement ready to run again with new bindings.
    void reset();
    std::string text(int column) const;
    int64_t integer(int column) const;
    bool is_null(int column) const;
    bool is_blob(int column) const;
    // A column of any type as its bytes (SQLite converts numbers and text).
    std::vector<uint8_t> blob(int column) const;

private:
    SqliteDb& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
public:
    explicit SqliteDb(const std::string& path);
    ~SqliteDb();
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;

    void exec(std::string_view sql);
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    [[noreturn]] void fail(std::string_view what) const;
    sqlite3* handle() { return db_; }
    // Prepared once per SQL text and reused: the relay runs the same few statements
    // for every request. One Statement per SQL text may be alive at a time.
    sqlite3_stmt* prepared(std::string_view sql);

private:
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// BEGIN IMMEDIATE on construction, so a write never waits for the lock halfway;
// rolls back on destruction unless commit() ran.
class Transaction {
public:
    explicit Transaction(SqliteDb& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    SqliteDb& db_;
    bool open_ = true;
};

} // namespace vesparo
