/*
 * Keeps the relay's state in one SQLite file. Opening it sets the durability level and brings the
 * schema up to date in a single transaction. After that, methods that change data call
 * begin_write() first, so the changes of many requests gather in one batch until commit() or
 * rollback(). A savepoint inside the batch lets one failed request be undone without losing the
 * others. Reads go through the same connection and therefore see the batch's uncommitted changes.
 */
#include "sqlite_relay_store.h"

namespace vesparo {

namespace {

// Runs at each open, hence IF NOT EXISTS throughout. AUTOINCREMENT keeps the seq of a deleted
// envelope from being reused, so a reader paging by "seq greater than the last one seen" misses
// nothing. An envelope ID is unique per recipient, not overall. used_prekeys remembers keys
// already handed out, and the seq table is a one-row counter that orders contacts and group
// members.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL,
    identity_pubkey TEXT NOT NULL,
    identity_ed25519_pubkey TEXT NOT NULL,
    signed_prekey TEXT NOT NULL,
    signed_prekey_sig TEXT NOT NULL,
    is_anonymous INTEGER NOT NULL DEFAULT 0,
    bio TEXT NOT NULL DEFAULT '',
    avatar_id TEXT NOT NULL DEFAULT 'default'
);
CREATE TABLE IF NOT EXISTS one_time_prekeys (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    user_id TEXT NOT NULL,
    prekey TEXT NOT NULL,
    UNIQUE (user_id, prekey)
);
CREATE TABLE IF NOT EXISTS used_prekeys (
    user_id TEXT NOT NULL,
    prekey TEXT NOT NULL,
    PRIMARY KEY (user_id, prekey)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS envelopes (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    envelope_id TEXT NOT NULL,
    sender_id TEXT NOT NULL,
    recipient_id TEXT NOT NULL,
    body TEXT NOT NULL,
    queued_at INTEGER NOT NULL DEFAULT 0,
    UNIQUE (recipient_id, envelope_id)
);
CREATE INDEX IF NOT EXISTS envelopes_by_id ON envelopes (envelope_id);
CREATE TABLE IF NOT EXISTS contacts (
    owner TEXT NOT NULL,
    contact TEXT NOT NULL,
    added_seq INTEGER NOT NULL,
    PRIMARY KEY (owner, contact)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS contacts_by_contact ON contacts (contact);
CREATE TABLE IF NOT EXISTS groups (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    invite_token TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS group_members (
    group_id INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    joined_seq INTEGER NOT NULL,
    PRIMARY KEY (group_id, user_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS members_by_user ON group_members (user_id);
CREATE TABLE IF NOT EXISTS seq (n INTEGER NOT NULL);
)sql";

} // namespace

SqliteRelayStore::SqliteRelayStore(const std::string& path, SyncMode sync) : db_(path) {
    // The settings come before migrate(), because SQLite does not change them inside a
    // transaction.
    db_.exec("PRAGMA journal_mode=WAL;");
    // In WAL mode NORMAL already survives a killed process; FULL also survives a power cut.
    db_.exec(sync == SyncMode::Full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;");
    db_.exec("PRAGMA foreign_keys=ON;");
    migrate();
}

void SqliteRelayStore::migrate() {
    // IMMEDIATE takes the write lock at once, so two processes opening the same file cannot both
    // run the migration steps.
    db_.exec("BEGIN IMMEDIATE;");
    try {
        db_.exec(SCHEMA);
        // Inserts the counter's row on first use; later opens find it and leave its value alone.
        db_.exec("INSERT INTO seq (n) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM seq);");
        // Needs the envelopes table to exist. A table just created above already has the column,
        // so this returns early.
        add_queued_at_column();
        db_.exec("COMMIT;");
    } catch (...) {
        // SQLite undoes schema changes too, so a failed migration leaves the file as it was.
        db_.exec("ROLLBACK;");
        throw;
    }
}

// Databases from before envelope expiry: their envelopes count as queued now.
void SqliteRelayStore::add_queued_at_column() {
    Statement cols(db_, "SELECT 1 FROM pragma_table_info('envelopes') WHERE name = 'queued_at'");
    if (cols.step())
        return;
    db_.exec("ALTER TABLE envelopes ADD COLUMN queued_at INTEGER NOT NULL DEFAULT 0;");
    // The column default of 0 would date old envelopes to 1970, and the next drop_expired() with a
    // current cutoff would delete them.
    Statement st(db_, "UPDATE envelopes SET queued_at = ?");
    st.bind(1, unix_now()).run();
}

// Safe to call repeatedly: the first call opens the batch and later ones return. The flag is set
// after BEGIN, so a failed BEGIN leaves no batch marked as open.
void SqliteRelayStore::begin_write() {
    if (in_write_)
        return;
    db_.exec("BEGIN IMMEDIATE;");
    in_write_ = true;
}

void SqliteRelayStore::commit() {
    if (!in_write_)
        return;
    db_.exec("COMMIT;");
    // Reached when COMMIT succeeds. If it throws, in_write_ stays true and rollback() can still
    // end the transaction.
    in_write_ = false;
}

void SqliteRelayStore::rollback() {
    if (!in_write_)
        return;
    // Cleared first, so a ROLLBACK that throws does not leave the store believing a batch is open.
    in_write_ = false;
    db_.exec("ROLLBACK;");
}

// Belongs after begin_write(). Outside a transaction SQLite would let SAVEPOINT start one of its
// own, and the BEGIN of a later begin_write() would then fail.
void SqliteRelayStore::savepoint() {
    Statement(db_, "SAVEPOINT request").run();
}

// Keeps the request's changes as part of the batch; they reach the disk with the batch's commit.
void SqliteRelayStore::release_savepoint() {
    Statement(db_, "RELEASE request").run();
}

void SqliteRelayStore::rollback_to_savepoint() {
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so RELEASE is
    // needed to remove it.
    db_.exec("ROLLBACK TO request; RELEASE request;");
}

// Reads by position: the indexes 0 to 8 must follow the order of USER_COLUMNS, and a column added
// there needs its counterpart here.
UserRecord SqliteRelayStore::read_user(Statement& st) {
    UserRecord u;
    u.user_id = st.text(0);
    u.device_id = st.text(1);
    u.identity_pubkey = st.text(2);
    u.identity_ed25519_pubkey = st.text(3);
    u.signed_prekey = st.text(4);
    u.signed_prekey_sig = st.text(5);
    u.bio = st.text(6);
    u.avatar_id = st.text(7);
    u.is_anonymous = st.integer(8) != 0;
    return u;
}

// A macro, so that it joins the surrounding SQL literals at compile time. Queries using it must
// give the users table the alias u.
#define USER_COLUMNS                                                                               \
    "u.user_id, u.device_id, u.identity_pubkey, u.identity_ed25519_pubkey, u.signed_prekey, "      \
    "u.signed_prekey_sig, u.bio, u.avatar_id, u.is_anonymous"

std::optional<UserRecord> SqliteRelayStore::find_user(const std::string& user_id) {
    Statement st(db_, "SELECT " USER_COLUMNS " FROM users u WHERE u.user_id = ?");
    st.bind(1, user_id);
    if (!st.step())
        return std::nullopt;
    return read_user(st);
}

// Adds keys while skipping two kinds: those already in the supply, through OR IGNORE, and those
// handed out earlier, through NOT EXISTS. If A was taken before and the client uploads A and B,
// just B is stored. Expects an open write transaction.
static void insert_prekeys(SqliteDb& db, const std::string& user_id,
                           const std::vector<std::string>& prekeys) {
    Statement ins(db, "INSERT OR IGNORE INTO one_time_prekeys (user_id, prekey) "
                      "SELECT ?1, ?2 WHERE NOT EXISTS "
                      "(SELECT 1 FROM used_prekeys WHERE user_id = ?1 AND prekey = ?2)");
    for (const auto& k : prekeys) {
        ins.bind(1, user_id).bind(2, k).run();
        // A finished statement must be reset before it can be bound and run for the next key.
        ins.reset();
    }
}

void SqliteRelayStore::create_user(const std::string& user_id, const std::string& device_id,
                                   const RegistrationKeys& keys, bool is_anonymous) {
    begin_write();
    // A plain INSERT, so an ID that is already registered makes it fail instead of overwriting the
    // user. bio and avatar_id are not listed and take their column defaults.
    Statement st(db_, "INSERT INTO users (user_id, device_id, identity_pubkey, "
                      "identity_ed25519_pubkey, signed_prekey, signed_prekey_sig, is_anonymous) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, user_id)
        .bind(2, device_id)
        .bind(3, keys.identity_pubkey)
        .bind(4, keys.identity_ed25519_pubkey)
        .bind(5, keys.signed_prekey)
        .bind(6, keys.signed_prekey_sig)
        .bind(7, int64_t{is_anonymous ? 1 : 0})
        .run();
    insert_prekeys(db_, user_id, keys.one_time_prekeys);
}

void SqliteRelayStore::drop_user(const std::string& user_id) {
    begin_write();
    // One bound value serves both places where ?1 stands in the contacts statement. Clearing
    // used_prekeys as well means that a later registration under the same ID starts without the
    // old key history.
    static constexpr const char* DELETES[] = {
        "DELETE FROM users WHERE user_id = ?1",
        "DELETE FROM one_time_prekeys WHERE user_id = ?1",
        "DELETE FROM used_prekeys WHERE user_id = ?1",
        "DELETE FROM envelopes WHERE recipient_id = ?1",
        "DELETE FROM contacts WHERE owner = ?1 OR contact = ?1",
        "DELETE FROM group_members WHERE user_id = ?1",
    };
    for (const char* sql : DELETES) {
        Statement st(db_, sql);
        st.bind(1, user_id).run();
    }
}

// Touches the signed prekey and the one-time supply; the identity keys in `keys` are ignored.
void SqliteRelayStore::update_keys(const std::string& user_id, const RegistrationKeys& keys) {
    begin_write();
    Statement st(db_,
                 "UPDATE users SET signed_prekey = ?, signed_prekey_sig = ? WHERE user_id = ?");
    st.bind(1, keys.signed_prekey).bind(2, keys.signed_prekey_sig).bind(3, user_id).run();
    // The old supply goes first, so keys missing from the new list do not linger. Keys already
    // taken are filtered out by insert_prekeys().
    Statement del(db_, "DELETE FROM one_time_prekeys WHERE user_id = ?");
    del.bind(1, user_id).run();
    insert_prekeys(db_, user_id, keys.one_time_prekeys);
}

std::optional<std::string> SqliteRelayStore::take_one_time_prekey(const std::string& user_id) {
    // Opened before the SELECT, so the read and the delete happen under one write lock and no
    // other connection can pick the same row in between.
    begin_write();
    Statement st(db_, "SELECT id, prekey FROM one_time_prekeys WHERE user_id = ? "
                      "ORDER BY id LIMIT 1");
    st.bind(1, user_id);
    if (!st.step())
        return std::nullopt;
    int64_t id = st.integer(0);
    std::string prekey = st.text(1);
    Statement del(db_, "DELETE FROM one_time_prekeys WHERE id = ?");
    del.bind(1, id).run();
    // Recorded in the same batch as the delete, so both take effect or neither does. This is what
    // insert_prekeys() checks when the client uploads keys again.
    Statement used(db_, "INSERT OR IGNORE INTO used_prekeys (user_id, prekey) VALUES (?, ?)");
    used.bind(1, user_id).bind(2, prekey).run();
    return prekey;
}

int64_t SqliteRelayStore::one_time_prekey_count(const std::string& user_id) {
    Statement st(db_, "SELECT COUNT(*) FROM one_time_prekeys WHERE user_id = ?");
    st.bind(1, user_id);
    // COUNT(*) yields a row even when nothing matches, so the result of step() needs no check here
    // or in the other counts.
    st.step();
    return st.integer(0);
}

int64_t SqliteRelayStore::queued_total() {
    Statement st(db_, "SELECT COUNT(*) FROM envelopes");
    st.step();
    return st.integer(0);
}

int64_t SqliteRelayStore::queued_count(const std::string& recipient_id) {
    Statement st(db_, "SELECT COUNT(*) FROM envelopes WHERE recipient_id = ?");
    st.bind(1, recipient_id);
    st.step();
    return st.integer(0);
}

std::optional<int64_t> SqliteRelayStore::queue_envelope(const std::string& envelope_id,
                                                        const std::string& sender_id,
                                                        const std::string& recipient_id,
                                                        const std::string& body) {
    begin_write();
    // OR IGNORE makes a repeated envelope ID for the same recipient a no-op: the first body stays.
    Statement st(db_, "INSERT OR IGNORE INTO envelopes (envelope_id, sender_id, recipient_id, "
                      "body, queued_at) VALUES (?, ?, ?, ?, ?)");
    st.bind(1, envelope_id)
        .bind(2, sender_id)
        .bind(3, recipient_id)
        .bind(4, body)
        .bind(5, unix_now())
        .run();
    // Must be checked before the row ID is read: after an ignored insert, last_insert_rowid()
    // still holds the value of an earlier one.
    if (db_.changes() != 1)
        return std::nullopt;
    // seq is the table's INTEGER PRIMARY KEY, so the row ID is the sequence number.
    return db_.last_insert_rowid();
}

std::optional<std::string> SqliteRelayStore::queued_body(const std::string& recipient_id,
                                                         int64_t seq) {
    // Matching the recipient as well means that a seq belonging to someone else's envelope returns
    // nothing.
    Statement st(db_, "SELECT body FROM envelopes WHERE recipient_id = ? AND seq = ?");
    st.bind(1, recipient_id).bind(2, seq);
    if (!st.step())
        return std::nullopt;
    return st.text(0);
}

int64_t SqliteRelayStore::queued_count_from(const std::string& recipient_id,
                                            const std::string& sender_id) {
    Statement st(db_, "SELECT COUNT(*) FROM envelopes WHERE recipient_id = ? AND sender_id = ?");
    st.bind(1, recipient_id).bind(2, sender_id);
    st.step();
    return st.integer(0);
}

RelayStore::QueueCounts SqliteRelayStore::queued_counts(const std::string& recipient_id,
                                                        const std::string& sender_id) {
    // The comparison yields 1 or 0, so its sum counts the sender's rows: 5 queued with 2 from the
    // sender gives {5, 2}. SUM over no rows is NULL, which COALESCE turns into 0.
    Statement st(db_, "SELECT COUNT(*), COALESCE(SUM(sender_id = ?2), 0) FROM envelopes "
                      "WHERE recipient_id = ?1");
    st.bind(1, recipient_id).bind(2, sender_id);
    st.step();
    return {st.integer(0), st.integer(1)};
}

int64_t SqliteRelayStore::drop_expired(int64_t queued_before) {
    begin_write();
    // The bound is exclusive: with a cutoff of 1000, an envelope queued at 999 goes and one queued
    // at 1000 stays.
    Statement st(db_, "DELETE FROM envelopes WHERE queued_at < ?");
    st.bind(1, queued_before).run();
    return db_.changes();
}

// Pages by sequence number: the caller passes the last seq it received as after_seq to get the
// following page.
std::vector<QueuedEnvelope> SqliteRelayStore::queued_page(const std::string& recipient_id,
                                                          int64_t after_seq, int64_t limit,
                                                          size_t max_bytes) {
    Statement st(db_, "SELECT seq, body FROM envelopes WHERE recipient_id = ? AND seq > ? "
                      "ORDER BY seq LIMIT ?");
    st.bind(1, recipient_id).bind(2, after_seq).bind(3, limit);
    std::vector<QueuedEnvelope> out;
    size_t bytes = 0;
    while (st.step()) {
        out.push_back({st.integer(0), st.text(1)});
        bytes += out.back().body.size();
        // Checked after the envelope is added, so a single body larger than max_bytes is still
        // returned and paging cannot get stuck on it. With a limit of 100 and bodies of 60, 60 and
        // 10 bytes, the page holds the first two.
        if (bytes >= max_bytes)
            break;
    }
    return out;
}

std::vector<std::string> SqliteRelayStore::all_user_ids() {
    Statement st(db_, "SELECT user_id FROM users");
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

// Has no limit on count or size, so the whole queue is held in memory at once, oldest first.
std::vector<QueuedEnvelope> SqliteRelayStore::queued_for(const std::string& recipient_id) {
    Statement st(db_, "SELECT seq, body FROM envelopes WHERE recipient_id = ? ORDER BY seq");
    st.bind(1, recipient_id);
    std::vector<QueuedEnvelope> out;
    while (st.step())
        out.push_back({st.integer(0), st.text(1)});
    return out;
}

// Deletes the caller's own copy if there is one. Otherwise a second lookup tells an ID queued for
// somebody else (Foreign) from one that is not queued at all (Unknown). Acknowledging twice
// therefore gives Deleted and then Unknown, or Foreign while another recipient's copy remains.
AckResult SqliteRelayStore::ack(const std::string& recipient_id, const std::string& envelope_id) {
    begin_write();
    Statement del(db_, "DELETE FROM envelopes WHERE recipient_id = ? AND envelope_id = ?");
    del.bind(1, recipient_id).bind(2, envelope_id).run();
    if (db_.changes() > 0)
        return AckResult::Deleted;
    Statement other(db_, "SELECT 1 FROM envelopes WHERE envelope_id = ? LIMIT 1");
    other.bind(1, envelope_id);
    return other.step() ? AckResult::Foreign : AckResult::Unknown;
}

std::vector<UserRecord> SqliteRelayStore::search_users(const std::string& query,
                                                       const std::string& exclude, int limit) {
    // instr() looks for the query as literal text anywhere in the ID, so % and _ are not wildcards
    // as they would be with LIKE. SQLite's built-in lower() folds ASCII letters and leaves others
    // as they are.
    Statement st(db_, "SELECT " USER_COLUMNS " FROM users u WHERE u.user_id <> ?1 AND "
                      "instr(lower(u.user_id), lower(?2)) > 0 ORDER BY u.user_id LIMIT ?3");
    st.bind(1, exclude).bind(2, query).bind(3, int64_t{limit});
    std::vector<UserRecord> out;
    while (st.step())
        out.push_back(read_user(st));
    return out;
}

// Draws the next number from the counter that contacts and group members share. Both callers open
// the write transaction first, which keeps another connection from drawing the same number between
// the UPDATE and the SELECT. Numbers may have gaps; their order is what matters.
static int64_t next_seq(SqliteDb& db) {
    db.exec("UPDATE seq SET n = n + 1;");
    Statement st(db, "SELECT n FROM seq");
    st.step();
    return st.integer(0);
}

void SqliteRelayStore::add_contact(const std::string& owner, const std::string& contact) {
    begin_write();
    // Adding a contact again is ignored, so it keeps its first added_seq and its place in the
    // list, though a number is used up.
    Statement st(db_,
                 "INSERT OR IGNORE INTO contacts (owner, contact, added_seq) VALUES (?, ?, ?)");
    st.bind(1, owner).bind(2, contact).bind(3, next_seq(db_)).run();
}

void SqliteRelayStore::remove_contact(const std::string& owner, const std::string& contact) {
    begin_write();
    Statement st(db_, "DELETE FROM contacts WHERE owner = ? AND contact = ?");
    st.bind(1, owner).bind(2, contact).run();
}

std::vector<UserRecord> SqliteRelayStore::contacts_of(const std::string& owner) {
    // The inner join leaves out contacts that have no users row. The order is that in which they
    // were added.
    Statement st(db_, "SELECT " USER_COLUMNS " FROM contacts c JOIN users u ON u.user_id = "
                      "c.contact WHERE c.owner = ? ORDER BY c.added_seq");
    st.bind(1, owner);
    std::vector<UserRecord> out;
    while (st.step())
        out.push_back(read_user(st));
    return out;
}

std::vector<std::string> SqliteRelayStore::watchers_of(const std::string& user_id) {
    // Looks contacts up from the other side, which the contacts_by_contact index serves.
    Statement st(db_, "SELECT owner FROM contacts WHERE contact = ?");
    st.bind(1, user_id);
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

void SqliteRelayStore::update_profile(const std::string& user_id,
                                      const std::optional<std::string>& bio,
                                      const std::optional<std::string>& avatar_id) {
    begin_write();
    // An absent value leaves its column untouched, whereas a present but empty one is written.
    if (bio) {
        Statement st(db_, "UPDATE users SET bio = ? WHERE user_id = ?");
        st.bind(1, *bio).bind(2, user_id).run();
    }
    if (avatar_id) {
        Statement st(db_, "UPDATE users SET avatar_id = ? WHERE user_id = ?");
        st.bind(1, *avatar_id).bind(2, user_id).run();
    }
}

int64_t SqliteRelayStore::create_group(const std::string& name, const std::string& invite_token) {
    begin_write();
    // invite_token is UNIQUE, so a token already in use makes the insert fail and no group is
    // created.
    Statement st(db_, "INSERT INTO groups (name, invite_token) VALUES (?, ?)");
    st.bind(1, name).bind(2, invite_token).run();
    return db_.last_insert_rowid();
}

std::optional<GroupRecord> SqliteRelayStore::group_by_token(const std::string& invite_token) {
    Statement st(db_, "SELECT id, name, invite_token FROM groups WHERE invite_token = ?");
    st.bind(1, invite_token);
    if (!st.step())
        return std::nullopt;
    return GroupRecord{st.integer(0), st.text(1), st.text(2)};
}

bool SqliteRelayStore::add_member(int64_t group_id, const std::string& user_id) {
    begin_write();
    Statement st(db_, "INSERT OR IGNORE INTO group_members (group_id, user_id, joined_seq) "
                      "VALUES (?, ?, ?)");
    // next_seq() runs while the arguments are evaluated, before the INSERT itself. Its own UPDATE
    // therefore does not disturb the changes() check below, which sees 1 for a new member and 0
    // for an ignored duplicate.
    st.bind(1, group_id).bind(2, user_id).bind(3, next_seq(db_)).run();
    return db_.changes() == 1;
}

bool SqliteRelayStore::remove_member(int64_t group_id, const std::string& user_id) {
    begin_write();
    Statement st(db_, "DELETE FROM group_members WHERE group_id = ? AND user_id = ?");
    st.bind(1, group_id).bind(2, user_id).run();
    // The primary key allows one row per group and user, so the count is 1 or 0.
    return db_.changes() == 1;
}

std::vector<std::string> SqliteRelayStore::members_of(int64_t group_id) {
    // Lists members in the order they joined. Someone who left and came back has a new joined_seq
    // and appears at the end.
    Statement st(db_, "SELECT user_id FROM group_members WHERE group_id = ? ORDER BY joined_seq");
    st.bind(1, group_id);
    std::vector<std::string> out;
    while (st.step())
        out.push_back(st.text(0));
    return out;
}

std::vector<GroupRecord> SqliteRelayStore::groups_of(const std::string& user_id) {
    // Sorted by when this user joined, not by when the groups were created.
    Statement st(db_, "SELECT g.id, g.name, g.invite_token FROM group_members m JOIN groups g ON "
                      "g.id = m.group_id WHERE m.user_id = ? ORDER BY m.joined_seq");
    st.bind(1, user_id);
    std::vector<GroupRecord> out;
    while (st.step())
        out.push_back({st.integer(0), st.text(1), st.text(2)});
    return out;
}

} // namespace vesparo
