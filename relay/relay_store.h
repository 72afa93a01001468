#pragma once
// Everything the relay keeps: registrations, one-time prekeys, queued envelopes,
// contacts, profiles and groups. Two backends: one SQLite file (one node) or a
// PostgreSQL database (any number of nodes).
//
// Writes are grouped: the first write opens a transaction (begin_write) and the
// server commits it once per event-loop pass, before any reply that depends on
// it leaves the process. A commit failure leaves nothing half-applied.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Abuse limits every node on a shared database counts together.
enum class SharedLimit { BundleFetch = 1, Registration = 2 };

// Word from another relay node on the same database, about a user online here.
struct NodeMessage {
    enum class Kind { Envelope, Frame };
    Kind kind = Kind::Frame;
    std::string user_id;
    int64_t seq = 0;  // Envelope: the queued envelope to push
    std::string text; // Frame: the frame to send as it is
};

class RelayStore {
public:
    virtual ~RelayStore() = default;

    // Opens the write transaction of the current batch if none is open.
    virtual void begin_write() = 0;
    virtual bool in_write() const = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    // One request's changes inside the batch, undone alone when the request fails.
    virtual void savepoint() = 0;
    virtual void release_savepoint() = 0;
    virtual void rollback_to_savepoint() = 0;

    virtual std::optional<UserRecord> find_user(const std::string& user_id) = 0;
    virtual void create_user(const std::string& user_id, const std::string& device_id,
                             const RegistrationKeys& keys, bool is_anonymous) = 0;
    // Forgets the user: its record, prekeys, queued envelopes, contacts both ways and
    // group memberships. Envelopes it sent to others stay theirs.
    virtual void drop_user(const std::string& user_id) = 0;
    // Replaces the signed prekey and the one-time supply; keys handed out before are
    // never put back.
    virtual void update_keys(const std::string& user_id, const RegistrationKeys& keys) = 0;
    // Takes (and removes) the oldest one-time prekey of the user, if any is left; no
    // two takers, on any connection or node, ever get the same one.
    virtual std::optional<std::string> take_one_time_prekey(const std::string& user_id) = 0;
    virtual int64_t one_time_prekey_count(const std::string& user_id) = 0;

    virtual int64_t queued_count(const std::string& recipient_id) = 0;
    // Envelopes queued for anyone.
    virtual int64_t queued_total() = 0;
    // The new envelope's sequence number; absent when the recipient already has an
    // envelope with that ID.
    virtual std::optional<int64_t> queue_envelope(const std::string& envelope_id,
                                                  const std::string& sender_id,
                                                  const std::string& recipient_id,
                                                  const std::string& body) = 0;
    virtual int64_t queued_count_from(const std::string& recipient_id,
                                      const std::string& sender_id) = 0;
    // Both counts in one look: envelopes queued for the recipient, and from the sender.
    struct QueueCounts {
        int64_t total = 0;
        int64_t from_sender = 0;
    };
    virtual QueueCounts queued_counts(const std::string& recipient_id,
                                      const std::string& sender_id) = 0;
    // Deletes envelopes queued before the given Unix time; returns how many.
    virtual int64_t drop_expired(int64_t queued_before) = 0;
    virtual std::vector<QueuedEnvelope> queued_for(const std::string& recipient_id) = 0;
    // Up to `limit` envelopes after `after_seq`, stopping once max_bytes of bodies are taken.
    virtual std::vector<QueuedEnvelope> queued_page(const std::string& recipient_id,
                                                    int64_t after_seq, int64_t limit,
                                                    size_t max_bytes) = 0;
    // The body of one queued envelope of the recipient, while it is queued.
    virtual std::optional<std::string> queued_body(const std::string& recipient_id,
                                                   int64_t seq) = 0;
    virtual std::vector<std::string> all_user_ids() = 0;
    static int64_t unix_now();
    virtual AckResult ack(const std::string& recipient_id, const std::string& envelope_id) = 0;

    virtual std::vector<UserRecord> search_users(const std::string& query,
                                                 const std::string& exclude, int limit) = 0;
    virtual void add_contact(const std::string& owner, const std::string& contact) = 0;
    virtual void remove_contact(const std::string& owner, const std::string& contact) = 0;
    virtual std::vector<UserRecord> contacts_of(const std::string& owner) = 0;
    // Users who have user_id among their contacts.
    virtual std::vector<std::string> watchers_of(const std::string& user_id) = 0;
    virtual void update_profile(const std::string& user_id, const std::optional<std::string>& bio,
                                const std::optional<std::string>& avatar_id) = 0;

    virtual int64_t create_group(const std::string& name, const std::string& invite_token) = 0;
    virtual std::optional<GroupRecord> group_by_token(const std::string& invite_token) = 0;
    // False when the user was already a member.
    virtual bool add_member(int64_t group_id, const std::string& user_id) = 0;
    // False when the user was not a member.
    virtual bool remove_member(int64_t group_id, const std::string& user_id) = 0;
    virtual std::vector<std::string> members_of(int64_t group_id) = 0;
    virtual std::vector<GroupRecord> groups_of(const std::string& user_id) = 0;

    // Other relay nodes sharing the database; a single-file store has none. What is
    // published reaches the other nodes once the batch commits, and only then.
    virtual void publish_envelope(const std::string& /*recipient_id*/, int64_t /*seq*/) {}
    virtual void publish_frame(const std::string& /*user_id*/, const std::string& /*text*/) {}
    // Whether the user is online on another live node.
    virtual bool online_elsewhere(const std::string& /*user_id*/) { return false; }
    virtual void set_online(const std::string& /*user_id*/, bool /*online*/) {}
    // Readable when other nodes' messages may be waiting; -1 without other nodes.
    virtual int node_socket() { return -1; }
    virtual std::vector<NodeMessage> take_node_messages() { return {}; }
    // Records one event of `limit` for (subject, object) unless max_events were recorded
    // within the last window_seconds by any node; true when recorded. Absent when the
    // store serves one node only, which then counts alone. Nodes whose batches race may
    // together pass the limit by one event each.
    virtual std::optional<bool> take_shared(SharedLimit /*limit*/, const std::string& /*subject*/,
                                            const std::string& /*object*/, int64_t /*max_events*/,
                                            double /*window_seconds*/) {
        return std::nullopt;
    }
    // Microseconds spent waiting for the database, summed since the start.
    virtual uint64_t busy_micros() const { return 0; }
};

// A postgresql:// or postgres:// URI.
bool is_postgres_uri(const std::string& location);
// The store at `location`: a PostgreSQL URI or an SQLite file path.
std::unique_ptr<RelayStore> open_relay_store(const std::string& location, SyncMode sync);

} // namespace vesparo
