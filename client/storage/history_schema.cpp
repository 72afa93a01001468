#include "history_schema.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sqlite3.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "history_entry.h"
#include "history_record.h"

namespace vesparo::history {

namespace fs = std::filesystem;

namespace {

// STRICT: a value of the wrong type is refused on write instead of stored.
// Format 1: the tables as first released. Never change: old files are compared with it.
constexpr std::string_view FORMAT_1_SQL = R"sql(
CREATE TABLE meta(name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID, STRICT;
CREATE TABLE conversations(
  peer_hash BLOB PRIMARY KEY NOT NULL,
  sealed_peer BLOB NOT NULL,
  last_seq INTEGER NOT NULL,
  read_seq INTEGER NOT NULL,
  unread INTEGER NOT NULL) WITHOUT ROWID, STRICT;
CREATE TABLE entries(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  peer_hash BLOB NOT NULL,
  message_hash BLOB UNIQUE,
  body BLOB NOT NULL) STRICT;
CREATE INDEX entries_by_peer ON entries(peer_hash, seq);
)sql";

// Format 2 adds the identity pins: each peer's sealed keys and verified mark.
constexpr std::string_view FORMAT_2_SQL = R"sql(
CREATE TABLE identity_pins(
  peer_hash BLOB PRIMARY KEY NOT NULL,
  sealed_pin BLOB NOT NULL) WITHOUT ROWID, STRICT;
)sql";

[[noreturn]] void fail_errno(const std::string& what, const fs::path& path) {
    throw HistoryError(what + " " + path.string() + ": " + std::strerror(errno));
}

void create_parents(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || fs::exists(parent))
        return;
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        throw HistoryError("cannot create folder " + parent.string() + ": " + ec.message());
    fs::permissions(parent, fs::perms::owner_all, ec);
}

using SchemaRows = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;

SchemaRows schema_of(SqliteDb& db) {
    SchemaRows rows;
    Statement st(db, "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema "
                     "ORDER BY type, name");
    while (st.step())
        rows.emplace_back(st.text(0), st.text(1), st.text(2), st.text(3));
    return rows;
}

SchemaRows schema_made_by(std::initializer_list<std::string_view> steps) {
    SqliteDb mem(":memory:");
    for (std::string_view sql : steps)
        mem.exec(sql);
    return schema_of(mem);
}

// What this program's own CREATE statements leave in sqlite_schema for a format,
// autoindexes included; empty for a format this program does not read.
const SchemaRows& expected_schema(int64_t version) {
    static const SchemaRows format_1 = schema_made_by({FORMAT_1_SQL});
    static const SchemaRows current = schema_made_by({FORMAT_1_SQL, FORMAT_2_SQL});
    static const SchemaRows none;
    static_assert(SCHEMA_VERSION == 2, "add the new format here");
    return version == 1 ? format_1 : version == SCHEMA_VERSION ? current : none;
}

int64_t pragma_int(SqliteDb& db, std::string_view sql) {
    Statement st(db, sql);
    return st.step() ? st.integer(0) : 0;
}

// The file's format once its layout matches that format exactly.
int64_t check_schema(SqliteDb& db) {
    const int64_t version = pragma_int(db, "PRAGMA user_version");
    if (expected_schema(version).empty())
        throw HistoryError("history format " + std::to_string(version) +
                           " is not one this program reads");
    if (schema_of(db) != expected_schema(version))
        throw HistoryError("not a history database: unexpected tables, indexes or triggers");
    return version;
}

std::optional<Bytes> meta_value(SqliteDb& db, std::string_view name) {
    Statement st(db, "SELECT value FROM meta WHERE name = ?");
    st.bind(1, name);
    if (!st.step())
        return std::nullopt;
    return st.blob(0);
}

Bytes key_check(const HistoryKeys& keys, const Bytes& salt) {
    return keys.seal(Bytes(KEY_CHECK_TEXT.begin(), KEY_CHECK_TEXT.end()), key_check_ad(salt));
}

// Salt and key check land in one transaction: a header never lacks either.
void create_schema(SqliteDb& db, std::span<const uint8_t> secret) {
    Transaction tx(db);
    // Another process may have created it between our look and the lock.
    if (!schema_of(db).empty())
        return;
    db.exec(FORMAT_1_SQL);
    db.exec(FORMAT_2_SQL);
    const Bytes salt = random_bytes(SALT_BYTES);
    const HistoryKeys keys(secret, salt);
    Statement(db, "INSERT INTO meta(name, value) VALUES ('salt', ?)").bind(1, salt).run();
    Statement(db, "INSERT INTO meta(name, value) VALUES ('check', ?)")
        .bind(1, key_check(keys, salt))
        .run();
    db.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
    tx.commit();
}

void verify_key_check(const HistoryKeys& keys, const Bytes& check, const Bytes& salt) {
    Bytes plain;
    try {
        plain = keys.open(check, key_check_ad(salt));
    } catch (const CryptoError&) {
        throw HistoryKeyError(
            "this secret does not open the history (wrong key or altered header)");
    }
    if (plain != Bytes(KEY_CHECK_TEXT.begin(), KEY_CHECK_TEXT.end()))
        throw HistoryKeyError("history key check holds an unexpected value");
}

// Brings a format-1 file to the current format in one transaction; existing rows
// stay as they are. Another process may have done it meanwhile.
void migrate_schema(SqliteDb& db) {
    Transaction tx(db);
    if (check_schema(db) == SCHEMA_VERSION)
        return;
    db.exec(FORMAT_2_SQL);
    db.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
    tx.commit();
}

} // namespace

void prepare_history_file(const fs::path& path) {
    create_parents(path);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        fail_errno("cannot open history file", path);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const bool narrowed = regular && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!regular)
        throw HistoryError("history file " + path.string() + " is not a regular file");
    if (!narrowed)
        fail_errno("cannot make owner-only", path);
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path side = path.string() + suffix;
        if (fs::exists(side) && ::chmod(side.c_str(), 0600) != 0)
            fail_errno("cannot make owner-only", side);
    }
}

void configure_history_db(SqliteDb& db) {
    // A crafted file must not make SQL run functions or write the schema.
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    {
        Statement st(db, "PRAGMA journal_mode=WAL");
        if (!st.step() || st.text(0) != "wal")
            throw HistoryError("the history database cannot use WAL mode");
    }
    // FULL syncs the WAL at every commit: an append that returned survives power
    // loss, so a text acknowledged to the relay is never lost. NORMAL would sync
    // only at checkpoints, and a power cut could undo acknowledged texts.
    db.exec("PRAGMA synchronous=FULL");
    // Deleted conversations leave no sealed bytes in free pages.
    db.exec("PRAGMA secure_delete=ON");
}

std::unique_ptr<HistoryKeys> open_history_header(SqliteDb& db, std::span<const uint8_t> secret) {
    if (schema_of(db).empty() && pragma_int(db, "PRAGMA user_version") == 0)
        create_schema(db, secret);
    const int64_t version = check_schema(db);
    const auto salt = meta_value(db, "salt");
    if (!salt || salt->size() != SALT_BYTES)
        throw HistoryError("history header has no valid salt");
    const auto check = meta_value(db, "check");
    if (!check)
        throw HistoryError("history header has no key check");
    auto keys = std::make_unique<HistoryKeys>(secret, *salt);
    verify_key_check(*keys, *check, *salt);
    // Only a file this secret opens is changed.
    if (version != SCHEMA_VERSION)
        migrate_schema(db);
    return keys;
}

} // namespace vesparo::history
