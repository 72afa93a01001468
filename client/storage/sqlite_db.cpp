/*
 * Wraps one SQLite connection whose compiled statements stay in a cache for as long as the
 * connection lives. A Statement borrows a cached sqlite3_stmt, is bound, stepped and read, and
 * hands it back reset when it goes out of scope. Failures from opening, preparing, binding and
 * stepping become StoreError, with the text taken from the connection. Transaction brackets
 * several statements and rolls back unless commit() succeeded. Statements and transactions hold a
 * reference to the SqliteDb, so it has to outlive them.
 */
#include "sqlite_db.h"

#include <sqlite3.h>

namespace vesparo {

SqliteDb::SqliteDb(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually hands back a handle even when opening fails. The message is copied out before
    // the close frees it, and the close happens here because a throwing constructor never reaches
    // the destructor.
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("cannot open database " + path + ": " + msg);
    }
    // Another process holding the file (a second relay on the same database) waits a
    // little instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
}

SqliteDb::~SqliteDb() {
    // Finalized before the close: sqlite3_close refuses with SQLITE_BUSY while statements remain.
    for (auto& [sql, stmt] : cache_)
        sqlite3_finalize(stmt);
    sqlite3_close(db_);
}

sqlite3_stmt* SqliteDb::prepared(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end())
        return it->second;
    // The statement enters the cache after a successful prepare, so text that failed is compiled
    // again on the next call.
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &stmt, nullptr) != SQLITE_OK)
        fail("cannot prepare statement");
    cache_.emplace(std::string(sql), stmt);
    return stmt;
}

void SqliteDb::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string s(sql);
    char* err = nullptr;
    if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown";
        sqlite3_free(err);
        throw StoreError("database error: " + msg);
    }
}

int64_t SqliteDb::changes() const {
    return sqlite3_changes64(db_);
}

int64_t SqliteDb::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

// sqlite3_errmsg describes the latest call on the connection, so this must run right after the one
// that failed.
void SqliteDb::fail(std::string_view what) const {
    throw StoreError(std::string(what) + ": " + sqlite3_errmsg(db_));
}

Statement::Statement(SqliteDb& db, std::string_view sql) : db_(db), stmt_(db.prepared(sql)) {}

// Reset, not finalized: the cache owns the statement. The reset also ends a read left halfway,
// which would otherwise keep its lock.
Statement::~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Parameters count from 1, columns from 0. A view with a null pointer would bind as NULL, so ""
// stands in and keeps it empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's
// buffer may go right after the call.
Statement& Statement::bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                            SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        db_.fail("cannot bind text");
    return *this;
}

Statement& Statement::bind(int index, std::span<const uint8_t> blob) {
    // A zero-length blob still binds as a blob, not as NULL.
    static const uint8_t empty = 0;
    if (sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(),
                            SQLITE_TRANSIENT) != SQLITE_OK)
        db_.fail("cannot bind blob");
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        db_.fail("cannot bind null");
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        db_.fail("cannot bind integer");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    db_.fail("database step failed");
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// NULL reads as an empty string; is_null() tells the two apart. The length is asked after the
// conversion to text, so it counts UTF-8 bytes and keeps embedded NULs.
std::string Statement::text(int column) const {
    const unsigned char* p = sqlite3_column_text(stmt_, column);
    if (!p)
        return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

// NULL reads as 0.
int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

bool Statement::is_blob(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_BLOB;
}

std::vector<uint8_t> Statement::blob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    if (!p || n <= 0)
        return {};
    return std::vector<uint8_t>(p, p + n);
}

Transaction::Transaction(SqliteDb& db) : db_(db) {
    db_.exec("BEGIN IMMEDIATE");
}

// Calls SQLite directly rather than exec(), which could throw out of a destructor.
Transaction::~Transaction() {
    if (open_)
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    // If COMMIT throws, open_ stays true and the destructor rolls back.
    db_.exec("COMMIT");
    open_ = false;
}

} // namespace vesparo
