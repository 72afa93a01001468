#pragma once
// Everything the relay keeps: registrations, one-time prekeys, queued envelopes,
// contacts, profiles and groups, in one SQLite database file (WAL).
//
// Writes are grouped: the first write opens a transaction (begin_write) and the
// server commits it once per event-loop pass, before any reply that depends on
// it leaves the process. A commit failure leaves nothing half-applied.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sqlite_db.h"

namespace vesparo {

struct RegistrationKeys {
    std::string identity_pubkey;
    std::string identity_ed25519_pubkey;
    std::string signed_prekey;
    std::string signed_prekey_sig;
    std::vector<std::string> one_time_prekeys;
};

struct UserRecord {
    std::string user_id;
    std::string device_id;
    std::string identity_pubkey;
    std::string identity_ed25519_pubkey;
    std::string signed_prekey;
    std::string signed_prekey_sig;
    std::string bio;
    std::string avatar_id;
    bool is_anonymous = false;
};

struct QueuedEnvelope {
    int64_t seq = 0;
    std::string body; // the envelope object's JSON text as it was accepted
};

struct GroupRecord {
    int64_t id = 0;
    std::string name;
    std::string invite_token;
};

enum class AckResult { Deleted, Unknown, Foreign };

enum class SyncMode { Full, Normal };

class RelayStore {
public:
    RelayStore(const std::string& path, SyncMode sync);

    // Opens the write transaction of the current batch if none is open.
    void begin_write();
    bool in_write() const { return in_write_; }
    void commit();
    void rollback();
    // One request's changes inside the batch, undone alone when the request fails.
    void savepoint();
    void release_savepoint();
    void rollback_to_savepoint();

    std::optional<UserRecord> find_user(const std::string& user_id);
    void create_user(const std::string& user_id, const std::string& device_id,
                     const RegistrationKeys& keys, bool is_anonymous);
    // Forgets the user: its record, prekeys, queued envelopes, contacts both ways and
    // group memberships. Envelopes it sent to others stay theirs.
    void drop_user(const std::string& user_id);
    // Replaces the signed prekey and the one-time supply; keys handed out before are
    // never put back.
    void update_keys(const std::string& user_id, const RegistrationKeys& keys);
    // Takes (and removes) the oldest one-time prekey of the user, if any is left.
    std::optional<std::string> take_one_time_prekey(const std::string& user_id);
    int64_t one_time_prekey_count(const std::string& user_id);

    int64_t queued_count(const std::string& recipient_id);
    // False when the recipient already has an envelope with that ID.
    bool queue_envelope(const std::string& envelope_id, const std::string& sender_id,
                        const std::string& recipient_id, const std::string& body);
    int64_t queued_count_from(const std::string& recipient_id, const std::string& sender_id);
    // Deletes envelopes queued before the given Unix time; returns how many.
    int64_t drop_expired(int64_t queued_before);
    std::vector<QueuedEnvelope> queued_for(const std::string& recipient_id);
    // Up to `limit` envelopes after `after_seq`, stopping once max_bytes of bodies are taken.
    std::vector<QueuedEnvelope> queued_page(const std::string& recipient_id, int64_t after_seq,
                                            int64_t limit, size_t max_bytes);
    std::vector<std::string> all_user_ids();
    static int64_t unix_now();
    AckResult ack(const std::string& recipient_id, const std::string& envelope_id);

    std::vector<UserRecord> search_users(const std::string& query, const std::string& exclude,
                                         int limit);
    void add_contact(const std::string& owner, const std::string& contact);
    void remove_contact(const std::string& owner, const std::string& contact);
    std::vector<UserRecord> contacts_of(const std::string& owner);
    // Users who have user_id among their contacts.
    std::vector<std::string> watchers_of(const std::string& user_id);
    void update_profile(const std::string& user_id, const std::optional<std::string>& bio,
                        const std::optional<std::string>& avatar_id);

    int64_t create_group(const std::string& name, const std::string& invite_token);
    std::optional<GroupRecord> group_by_token(const std::string& invite_token);
    // False when the user was already a member.
    bool add_member(int64_t group_id, const std::string& user_id);
    std::vector<std::string> members_of(int64_t group_id);
    std::vector<GroupRecord> groups_of(const std::string& user_id);

private:
    void migrate();
    void add_queued_at_column();
    UserRecord read_user(Statement& st);

    SqliteDb db_;
    bool in_write_ = false;
};

} // namespace vesparo
