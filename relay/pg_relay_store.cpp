/*
 * Keeps the relay's users, prekeys, queued envelopes, contacts and groups in PostgreSQL over one
 * connection. Methods that change data call begin_write() first, which opens a transaction if none
 * is open, so the writes of several requests gather in one batch until commit() or rollback().
 * Reads open no transaction of their own and see the batch's uncommitted changes when one is
 * running. Savepoints let a single request be undone inside the batch, along with the notes it
 * queued for other nodes. Those notes leave with the commit, so other nodes hear of a change once
 * they can read it.
 */
#include "pg_relay_store.h"

#include <algorithm>

namespace vesparo {

namespace {

// The meaning of the SQLite schema; user IDs compare and sort bytewise (COLLATE "C")
// there as here.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS users (
    user_id TEXT COLLATE "C" PRIMARY KEY,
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
    id BIGSERIAL PRIMARY KEY,
    user_id TEXT COLLATE "C" NOT NULL,
    prekey TEXT NOT NULL,
    UNIQUE (user_id, prekey)
);
CREATE TABLE IF NOT EXISTS used_prekeys (
    user_id TEXT COLLATE "C" NOT NULL,
    prekey TEXT NOT NULL,
    PRIMARY KEY (user_id, prekey)
);
CREATE TABLE IF NOT EXISTS envelopes (
    seq BIGSERIAL PRIMARY KEY,
    envelope_id TEXT NOT NULL,
    sender_id TEXT COLLATE "C" NOT NULL,
    recipient_id TEXT COLLATE "C" NOT NULL,
    body TEXT NOT NULL,
    queued_at BIGINT NOT NULL DEFAULT 0,
    UNIQUE (recipient_id, envelope_id)
);
CREATE INDEX IF NOT EXISTS envelopes_by_id ON envelopes (envelope_id);
CREATE INDEX IF NOT EXISTS envelopes_by_time ON envelopes (queued_at);
CREATE TABLE IF NOT EXISTS contacts (
    owner TEXT COLLATE "C" NOT NULL,
    contact TEXT COLLATE "C" NOT NULL,
    added_seq BIGINT NOT NULL,
    PRIMARY KEY (owner, contact)
);
CREATE INDEX IF NOT EXISTS contacts_by_contact ON contacts (contact);
CREATE TABLE IF NOT EXISTS groups (
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL,
    invite_token TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS group_members (
    group_id BIGINT NOT NULL,
    user_id TEXT COLLATE "C" NOT NULL,
    joined_seq BIGINT NOT NULL,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX IF NOT EXISTS members_by_user ON group_members (user_id);
CREATE SEQUENCE IF NOT EXISTS order_seq;
-- Who is online on which node: the node's database session (PID and start time).
CREATE TABLE IF NOT EXISTS relay_presence (
    user_id TEXT COLLATE "C" NOT NULL,
    pid INTEGER NOT NULL,
    started TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (user_id, pid)
);
-- Frames for another node too large for a NOTIFY payload: the payload names the row.
CREATE TABLE IF NOT EXISTS relay_node_frames (
    id BIGSERIAL PRIMARY KEY,
    body TEXT NOT NULL,
    created TIMESTAMPTZ NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS relay_node_frames_by_time ON relay_node_frames (created);
-- Recent events of the abuse limits all nodes count together.
CREATE TABLE IF NOT EXISTS relay_limit_events (
    kind SMALLINT NOT NULL,
    subject TEXT COLLATE "C" NOT NULL,
    object TEXT COLLATE "C" NOT NULL,
    at TIMESTAMPTZ NOT NULL
);
CREATE INDEX IF NOT EXISTS relay_limit_events_by_key
    ON relay_limit_events (kind, subject, object, at);
CREATE INDEX IF NOT EXISTS relay_limit_events_by_time ON relay_limit_events (kind, at);
)sql";

// Nodes starting together would race on CREATE ... IF NOT EXISTS: one migrates at a time.
constexpr const char* MIGRATION_LOCK = "SELECT pg_advisory_xact_lock(7362512)";

// Statement parameters travel as text, so integers are written out in decimal.
std::string num(int64_t v) {
    return std::to_string(v);
}

} // namespace

PgRelayStore::PgRelayStore(const std::string& uri, SyncMode sync) : db_(uri) {
    // "normal" keeps what a killed relay node committed (the server has it) but not
    // what a crash of the database server itself had not yet flushed.
    db_.exec(sync == SyncMode::Full ? "SET synchronous_commit = on"
                                    : "SET synchronous_commit = off");
    // Must come before listen_to_nodes(), which deletes from a table the schema creates.
    migrate();
    listen_to_nodes();
}

// Runs at each start: the statements create what is missing and leave existing tables as they are.
// It manages its own transaction instead of using begin_write(), as no batch exists yet.
void PgRelayStore::migrate() {
    db_.exec("BEGIN");
    try {
        // The lock belongs to the transaction and has to be taken before the schema runs. A second
        // node waits here until the first commits, then finds the tables in place. COMMIT or
        // ROLLBACK frees it.
        db_.exec(MIGRATION_LOCK);
        db_.exec(SCHEMA);
        db_.exec("COMMIT");
    } catch (...) {
        // Leaves the aborted transaction, in which PostgreSQL would refuse further statements.
        db_.exec("ROLLBACK");
        throw;
    }
}

// Safe to call repeatedly: the first write of a batch sends BEGIN and later ones join it. The flag
// is set after BEGIN succeeded, so a failed one is tried again by the next write.
void PgRelayStore::begin_write() {
    if (in_write_)
        return;
    db_.exec("BEGIN");
    in_write_ = true;
}

// Does nothing when no write has happened since the last batch ended.
void PgRelayStore::commit() {
    if (!in_write_)
        return;
    // The notes go out inside the transaction: PostgreSQL holds a NOTIFY back until the commit and
    // drops it on a rollback.
    send_notes();
    in_write_ = false;
    release_due_ = false; // the commit ends every savepoint
    db_.exec("COMMIT");
}

void PgRelayStore::rollback() {
    // Notes describe changes that are being undone, so they go even when no transaction is open.
    notes_.clear();
    if (!in_write_)
        return;
    in_write_ = false;
    // The rollback ends the savepoints too. A flag left standing would make the next savepoint()
    // release one that no longer exists.
    release_due_ = false;
    db_.exec("ROLLBACK");
}

// Each round trip to the server costs as much as the statement: the release of the
// previous request's savepoint travels with the next one, or ends with the commit.
void PgRelayStore::savepoint() {
    // Remembers where this request's notes begin, so that undoing it can cut them off.
    notes_mark_ = notes_.size();
    // Needs an open transaction, since PostgreSQL rejects SAVEPOINT outside one. For two requests
    // in a batch, the first sends "SAVEPOINT request" and the second "RELEASE request; SAVEPOINT
    // request", which saves a round trip and keeps savepoints from nesting.
    db_.exec(release_due_ ? "RELEASE request; SAVEPOINT request" : "SAVEPOINT request");
    release_due_ = false;
}

void PgRelayStore::release_savepoint() {
    // Sends nothing; savepoint() or commit() settles it later.
    release_due_ = true;
}

// Undoes the current request and leaves earlier ones in the batch intact. It also makes the
// transaction usable again after a failed statement. ROLLBACK TO keeps the savepoint itself, hence
// the RELEASE after it.
void PgRelayStore::rollback_to_savepoint() {
    // With a mark of 3 and 5 notes queued, the last 2 are dropped. The min keeps resize() from
    // growing the list with empty notes when it is already shorter than the mark.
    notes_.resize(std::min(notes_mark_, notes_.size()));
    db_.exec("ROLLBACK TO request; RELEASE request");
}

// Reads by position, so the indexes must follow the order of USER_COLUMNS: a column added in the
// middle there shifts the ones after it here.
UserRecord PgRelayStore::read_user(const PgResult& r, int row) {
    UserRecord u;
    u.user_id = r.text(row, 0);
    u.device_id = r.text(row, 1);
    u.identity_pubkey = r.text(row, 2);
    u.identity_ed25519_pubkey = r.text(row, 3);
    u.signed_prekey = r.text(row, 4);
    u.signed_prekey_sig = r.text(row, 5);
    u.bio = r.text(row, 6);
    u.avatar_id = r.text(row, 7);
    u.is_anonymous = r.integer(row, 8) != 0;
    return u;
}

std::vector<UserRecord> PgRelayStore::read_users(const PgResult& r) {
    std::vector<UserRecord> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(read_user(r, i));
    return out;
}

// Queries using this must give the users table the alias u. It is a macro so that it joins the
// neighbouring string literals at compile time.
#define USER_COLUMNS                                                                               \
    "u.user_id, u.device_id, u.identity_pubkey, u.identity_ed25519_pubkey, u.signed_prekey, "      \
    "u.signed_prekey_sig, u.bio, u.avatar_id, u.is_anonymous"

std::optional<UserRecord> PgRelayStore::find_user(const std::string& user_id) {
    auto r = db_.run("SELECT " USER_COLUMNS " FROM users u WHERE u.user_id = $1", {user_id});
    if (r.rows() == 0)
        return std::nullopt;
    return read_user(r, 0);
}

// Skips keys that were already handed out to someone, as a one-time prekey must not serve twice,
// and ignores ones already on offer. It does not open the transaction itself: create_user() and
// update_keys() do so first. Each key costs a round trip.
void PgRelayStore::insert_prekeys(const std::string& user_id,
                                  const std::vector<std::string>& prekeys) {
    for (const auto& k : prekeys)
        db_.run("INSERT INTO one_time_prekeys (user_id, prekey) SELECT $1, $2 WHERE NOT EXISTS "
                "(SELECT 1 FROM used_prekeys WHERE user_id = $1 AND prekey = $2) "
                "ON CONFLICT DO NOTHING",
                {user_id, k});
}

// The user ID must be new. A taken one breaks the primary key and raises PgError, after which the
// batch needs rollback_to_savepoint() or rollback() before it can go on. Bio and avatar start from
// the column defaults.
void PgRelayStore::create_user(const std::string& user_id, const std::string& device_id,
                               const RegistrationKeys& keys, bool is_anonymous) {
    begin_write();
    db_.run("INSERT INTO users (user_id, device_id, identity_pubkey, identity_ed25519_pubkey, "
            "signed_prekey, signed_prekey_sig, is_anonymous) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {user_id, device_id, keys.identity_pubkey, keys.identity_ed25519_pubkey,
             keys.signed_prekey, keys.signed_prekey_sig, is_anonymous ? "1" : "0"});
    insert_prekeys(user_id, keys.one_time_prekeys);
}

// The schema has no foreign keys, so each table is cleared by hand, and a new table keyed by user
// needs a line here. Contacts go in both directions. Envelopes the user sent to others stay queued
// for their recipients.
void PgRelayStore::drop_user(const std::string& user_id) {
    begin_write();
    static constexpr const char* DELETES[] = {
        "DELETE FROM users WHERE user_id = $1",
        "DELETE FROM one_time_prekeys WHERE user_id = $1",
        "DELETE FROM used_prekeys WHERE user_id = $1",
        "DELETE FROM envelopes WHERE recipient_id = $1",
        "DELETE FROM contacts WHERE owner = $1 OR contact = $1",
        "DELETE FROM group_members WHERE user_id = $1",
    };
    for (const char* sql : DELETES)
        db_.run(sql, {user_id});
}

// Replaces the signed prekey and the whole stock of one-time prekeys. Identity keys are left as
// registered, even though keys carries them too.
void PgRelayStore::update_keys(const std::string& user_id, const RegistrationKeys& keys) {
    begin_write();
    db_.run("UPDATE users SET signed_prekey = $1, signed_prekey_sig = $2 WHERE user_id = $3",
            {keys.signed_prekey, keys.signed_prekey_sig, user_id});
    // Unused keys are removed without being marked as used, so the new list may offer them again.
    db_.run("DELETE FROM one_time_prekeys WHERE user_id = $1", {user_id});
    insert_prekeys(user_id, keys.one_time_prekeys);
}

// SKIP LOCKED: a prekey another node's open batch has taken is passed over rather
// than waited for, and the row lock makes sure no two batches delete the same one.
std::optional<std::string> PgRelayStore::take_one_time_prekey(const std::string& user_id) {
    begin_write();
    auto r = db_.run("DELETE FROM one_time_prekeys WHERE id = (SELECT id FROM one_time_prekeys "
                     "WHERE user_id = $1 ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) "
                     "RETURNING prekey",
                     {user_id});
    // Empty when the stock has run out, or when the remaining keys are all locked by other open
    // batches.
    if (r.rows() == 0)
        return std::nullopt;
    std::string prekey = r.text(0, 0);
    // Remembered so that insert_prekeys() turns the key away if the client uploads it again. Both
    // statements share the batch, so an undone request puts the key back and forgets its use.
    db_.run("INSERT INTO used_prekeys (user_id, prekey) VALUES ($1, $2) ON CONFLICT DO NOTHING",
            {user_id, prekey});
    return prekey;
}

int64_t PgRelayStore::one_time_prekey_count(const std::string& user_id) {
    return db_.run("SELECT COUNT(*) FROM one_time_prekeys WHERE user_id = $1", {user_id})
        .integer(0, 0);
}

int64_t PgRelayStore::queued_total() {
    return db_.run("SELECT COUNT(*) FROM envelopes").integer(0, 0);
}

int64_t PgRelayStore::queued_count(const std::string& recipient_id) {
    return db_.run("SELECT COUNT(*) FROM envelopes WHERE recipient_id = $1", {recipient_id})
        .integer(0, 0);
}

// Returns the sequence number that orders the recipient's queue, or nothing when that recipient
// already has an envelope with this ID. The same ID may be queued for several recipients. A
// refused duplicate can still use up a sequence number, so gaps are normal.
std::optional<int64_t> PgRelayStore::queue_envelope(const std::string& envelope_id,
                                                    const std::string& sender_id,
                                                    const std::string& recipient_id,
                                                    const std::string& body) {
    begin_write();
    auto r = db_.run("INSERT INTO envelopes (envelope_id, sender_id, recipient_id, body, "
                     "queued_at) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING RETURNING seq",
                     {envelope_id, sender_id, recipient_id, body, num(unix_now())});
    if (r.rows() == 0)
        return std::nullopt;
    return r.integer(0, 0);
}

int64_t PgRelayStore::queued_count_from(const std::string& recipient_id,
                                        const std::string& sender_id) {
    return db_
        .run("SELECT COUNT(*) FROM envelopes WHERE recipient_id = $1 AND sender_id = $2",
             {recipient_id, sender_id})
        .integer(0, 0);
}

// One pass over the recipient's queue gives the total and the share from this sender, which saves
// a round trip over asking for them separately.
RelayStore::QueueCounts PgRelayStore::queued_counts(const std::string& recipient_id,
                                                    const std::string& sender_id) {
    auto r = db_.run("SELECT COUNT(*), COUNT(*) FILTER (WHERE sender_id = $2) FROM envelopes "
                     "WHERE recipient_id = $1",
                     {recipient_id, sender_id});
    return {r.integer(0, 0), r.integer(0, 1)};
}

int64_t PgRelayStore::drop_expired(int64_t queued_before) {
    begin_write();
    // The bound is exclusive: with queued_before at 1000, an envelope queued at 999 goes and one
    // at 1000 stays.
    return db_.run("DELETE FROM envelopes WHERE queued_at < $1", {num(queued_before)}).affected();
}

// Pages through a queue: pass the last seq received as after_seq to get the next page. A page
// shorter than limit does not prove the end, since max_bytes may have cut it.
std::vector<QueuedEnvelope> PgRelayStore::queued_page(const std::string& recipient_id,
                                                      int64_t after_seq, int64_t limit,
                                                      size_t max_bytes) {
    auto r = db_.run("SELECT seq, body FROM envelopes WHERE recipient_id = $1 AND seq > $2 "
                     "ORDER BY seq LIMIT $3",
                     {recipient_id, num(after_seq), num(limit)});
    std::vector<QueuedEnvelope> out;
    size_t bytes = 0;
    // The size is checked before a row is added, so one body may overshoot the bound. With
    // max_bytes 100 and bodies of 60 bytes, the second is taken at 60 and the loop stops at 120. A
    // body larger than the bound still gets through as the first row, so paging cannot stall on
    // it.
    for (int i = 0; i < r.rows() && bytes < max_bytes; ++i) {
        out.push_back({r.integer(i, 0), r.text(i, 1)});
        bytes += out.back().body.size();
    }
    return out;
}

// Empty when the envelope has been acknowledged or expired, or when seq belongs to another
// recipient.
std::optional<std::string> PgRelayStore::queued_body(const std::string& recipient_id, int64_t seq) {
    auto r = db_.run("SELECT body FROM envelopes WHERE recipient_id = $1 AND seq = $2",
                     {recipient_id, num(seq)});
    if (r.rows() == 0)
        return std::nullopt;
    return r.text(0, 0);
}

std::vector<std::string> PgRelayStore::all_user_ids() {
    auto r = db_.run("SELECT user_id FROM users");
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// Loads the whole queue at once, with no bound on rows or bytes, unlike queued_page().
std::vector<QueuedEnvelope> PgRelayStore::queued_for(const std::string& recipient_id) {
    auto r = db_.run("SELECT seq, body FROM envelopes WHERE recipient_id = $1 ORDER BY seq",
                     {recipient_id});
    std::vector<QueuedEnvelope> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({r.integer(i, 0), r.text(i, 1)});
    return out;
}

// Matching on the recipient as well means a user can delete from their own queue alone.
AckResult PgRelayStore::ack(const std::string& recipient_id, const std::string& envelope_id) {
    begin_write();
    if (db_.run("DELETE FROM envelopes WHERE recipient_id = $1 AND envelope_id = $2",
                {recipient_id, envelope_id})
            .affected() > 0)
        return AckResult::Deleted;
    // Nothing was deleted: Foreign means the ID is queued for someone else, Unknown that no queue
    // holds it, as after a repeated acknowledgement.
    auto other = db_.run("SELECT 1 FROM envelopes WHERE envelope_id = $1 LIMIT 1", {envelope_id});
    return other.rows() > 0 ? AckResult::Foreign : AckResult::Unknown;
}

// lower() of the "C" collation folds ASCII only, as SQLite's does.
std::vector<UserRecord> PgRelayStore::search_users(const std::string& query,
                                                   const std::string& exclude, int limit) {
    // strpos looks for the literal text, so % and _ in a query are ordinary characters, unlike
    // with LIKE. An empty query matches every user but the excluded one, up to the limit.
    return read_users(
        db_.run("SELECT " USER_COLUMNS " FROM users u WHERE u.user_id <> $1 AND "
                "strpos(lower(u.user_id), lower($2 COLLATE \"C\")) > 0 ORDER BY u.user_id "
                "LIMIT $3",
                {exclude, query, num(limit)}));
}

// Adding a contact again changes nothing, so it keeps its first place in the list. The order comes
// from a sequence shared with group members; gaps in it do no harm.
void PgRelayStore::add_contact(const std::string& owner, const std::string& contact) {
    begin_write();
    db_.run("INSERT INTO contacts (owner, contact, added_seq) VALUES ($1, $2, "
            "nextval('order_seq')) ON CONFLICT DO NOTHING",
            {owner, contact});
}

void PgRelayStore::remove_contact(const std::string& owner, const std::string& contact) {
    begin_write();
    db_.run("DELETE FROM contacts WHERE owner = $1 AND contact = $2", {owner, contact});
}

// The join leaves out contacts that have no user row.
std::vector<UserRecord> PgRelayStore::contacts_of(const std::string& owner) {
    return read_users(db_.run("SELECT " USER_COLUMNS " FROM contacts c JOIN users u ON "
                              "u.user_id = c.contact WHERE c.owner = $1 ORDER BY c.added_seq",
                              {owner}));
}

// The reverse of contacts_of(): the users who have this one in their list. The index on contact
// serves it, as the primary key starts with owner.
std::vector<std::string> PgRelayStore::watchers_of(const std::string& user_id) {
    auto r = db_.run("SELECT owner FROM contacts WHERE contact = $1", {user_id});
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// An absent field keeps its value, while an empty string is stored as such.
void PgRelayStore::update_profile(const std::string& user_id, const std::optional<std::string>& bio,
                                  const std::optional<std::string>& avatar_id) {
    begin_write();
    if (bio)
        db_.run("UPDATE users SET bio = $1 WHERE user_id = $2", {*bio, user_id});
    if (avatar_id)
        db_.run("UPDATE users SET avatar_id = $1 WHERE user_id = $2", {*avatar_id, user_id});
}

// The invite token must be unique; a repeated one raises PgError. The group starts without
// members, so its creator has to be added through add_member().
int64_t PgRelayStore::create_group(const std::string& name, const std::string& invite_token) {
    begin_write();
    return db_
        .run("INSERT INTO groups (name, invite_token) VALUES ($1, $2) RETURNING id",
             {name, invite_token})
        .integer(0, 0);
}

std::optional<GroupRecord> PgRelayStore::group_by_token(const std::string& invite_token) {
    auto r = db_.run("SELECT id, name, invite_token FROM groups WHERE invite_token = $1",
                     {invite_token});
    if (r.rows() == 0)
        return std::nullopt;
    return GroupRecord{r.integer(0, 0), r.text(0, 1), r.text(0, 2)};
}

// True when the user was not yet a member, so a caller can tell a real join from a repeated one.
bool PgRelayStore::add_member(int64_t group_id, const std::string& user_id) {
    begin_write();
    return db_.run("INSERT INTO group_members (group_id, user_id, joined_seq) VALUES ($1, $2, "
                   "nextval('order_seq')) ON CONFLICT DO NOTHING",
                   {num(group_id), user_id})
               .affected() == 1;
}

// False when the user was not a member. The group itself stays, even after its last member has
// left.
bool PgRelayStore::remove_member(int64_t group_id, const std::string& user_id) {
    begin_write();
    return db_.run("DELETE FROM group_members WHERE group_id = $1 AND user_id = $2",
                   {num(group_id), user_id})
               .affected() == 1;
}

// Oldest member first. Someone who leaves and joins again gets a new number and moves to the end.
std::vector<std::string> PgRelayStore::members_of(int64_t group_id) {
    auto r = db_.run("SELECT user_id FROM group_members WHERE group_id = $1 ORDER BY joined_seq",
                     {num(group_id)});
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back(r.text(i, 0));
    return out;
}

// Ordered by when this user joined each group, not by when the groups were made.
std::vector<GroupRecord> PgRelayStore::groups_of(const std::string& user_id) {
    auto r = db_.run("SELECT g.id, g.name, g.invite_token FROM group_members m JOIN groups g ON "
                     "g.id = m.group_id WHERE m.user_id = $1 ORDER BY m.joined_seq",
                     {user_id});
    std::vector<GroupRecord> out;
    for (int i = 0; i < r.rows(); ++i)
        out.push_back({r.integer(i, 0), r.text(i, 1), r.text(i, 2)});
    return out;
}

} // namespace vesparo
