/*
 * Declares the PostgreSQL side of the RelayStore interface: users and their prekeys, queued
 * envelopes, contacts, groups, and the traffic between nodes. Writes are bracketed by
 * begin_write() and commit() or rollback(), with a savepoint for a single request inside the
 * batch. Notes for other nodes gather in notes_ during the batch and leave together through
 * send_notes(). In the other direction, a caller can wait on node_socket() and then collect what
 * arrived with take_node_messages().
 */
#pragma once
// The relay's store in a PostgreSQL database, shared by any number of relay nodes.
#include <nlohmann/json_fwd.hpp>

#include "pg_db.h"
#include "relay_store.h"

namespace vesparo {

// The batch state lives in plain members without a lock, so one instance has to be used from one
// thread at a time.
class PgRelayStore : public RelayStore {
public:
    PgRelayStore(const std::string& uri, SyncMode sync);

    void begin_write() override;
    bool in_write() const override { return in_write_; }
    void commit() override;
    void rollback() override;
    // PostgreSQL accepts a savepoint only inside a transaction block, so this belongs after
    // begin_write().
    void savepoint() override;
    void release_savepoint() override;
    // A failed statement puts a PostgreSQL transaction into an aborted state that refuses further
    // work. Going back to the savepoint clears that state, so the rest of the batch can continue
    // and still commit.
    void rollback_to_savepoint() override;

    std::optional<UserRecord> find_user(const std::string& user_id) override;
    void create_user(const std::string& user_id, const std::string& device_id,
                     const RegistrationKeys& keys, bool is_anonymous) override;
    void drop_user(const std::string& user_id) override;
    void update_keys(const std::string& user_id, const RegistrationKeys& keys) override;
    std::optional<std::string> take_one_time_prekey(const std::string& user_id) override;
    int64_t one_time_prekey_count(const std::string& user_id) override;

    int64_t queued_count(const std::string& recipient_id) override;
    int64_t queued_total() override;
    std::optional<int64_t> queue_envelope(const std::string& envelope_id,
                                          const std::string& sender_id,
                                          const std::string& recipient_id,
                                          const std::string& body) override;
    int64_t queued_count_from(const std::string& recipient_id,
                              const std::string& sender_id) override;
    QueueCounts queued_counts(const std::string& recipient_id,
                              const std::string& sender_id) override;
    int64_t drop_expired(int64_t queued_before) override;
    std::vector<QueuedEnvelope> queued_for(const std::string& recipient_id) override;
    std::vector<QueuedEnvelope> queued_page(const std::string& recipient_id, int64_t after_seq,
                                            int64_t limit, size_t max_bytes) override;
    std::optional<std::string> queued_body(const std::string& recipient_id, int64_t seq) override;
    std::vector<std::string> all_user_ids() override;
    AckResult ack(const std::string& recipient_id, const std::string& envelope_id) override;

    std::vector<UserRecord> search_users(const std::string& query, const std::string& exclude,
                                         int limit) override;
    void add_contact(const std::string& owner, const std::string& contact) override;
    void remove_contact(const std::string& owner, const std::string& contact) override;
    std::vector<UserRecord> contacts_of(const std::string& owner) override;
    std::vector<std::string> watchers_of(const std::string& user_id) override;
    void update_profile(const std::string& user_id, const std::optional<std::string>& bio,
                        const std::optional<std::string>& avatar_id) override;

    int64_t create_group(const std::string& name, const std::string& invite_token) override;
    std::optional<GroupRecord> group_by_token(const std::string& invite_token) override;
    bool add_member(int64_t group_id, const std::string& user_id) override;
    bool remove_member(int64_t group_id, const std::string& user_id) override;
    std::vector<std::string> members_of(int64_t group_id) override;
    std::vector<GroupRecord> groups_of(const std::string& user_id) override;

    void publish_envelope(const std::string& recipient_id, int64_t seq) override;
    void publish_frame(const std::string& user_id, const std::string& text) override;
    bool online_elsewhere(const std::string& user_id) override;
    void set_online(const std::string& user_id, bool online) override;
    int node_socket() override { return db_.socket(); }
    std::vector<NodeMessage> take_node_messages() override;
    // There are three outcomes, so test has_value() before the bool: an optional that holds false
    // still counts as true in a plain if.
    std::optional<bool> take_shared(SharedLimit limit, const std::string& subject,
                                    const std::string& object, int64_t max_events,
                                    double window_seconds) override;
    uint64_t busy_micros() const override { return db_.busy_micros(); }

private:
    void migrate();
    static UserRecord read_user(const PgResult& r, int row);
    std::vector<UserRecord> read_users(const PgResult& r);
    // LISTEN belongs to the PostgreSQL session, so a new connection hears nothing until it is
    // issued again.
    void listen_to_nodes();
    void publish(const std::string& note);
    // The batch's notes for other nodes, a few NOTIFYs for all of them.
    void send_notes();
    std::optional<std::string> stored_node_frame(int64_t id);
    // PostgreSQL also delivers a NOTIFY to the sending session if that session listens on the
    // channel, so a node's own notes can turn up among those it receives.
    std::optional<NodeMessage> read_note(const nlohmann::json& j);
    void insert_prekeys(const std::string& user_id, const std::vector<std::string>& prekeys);

    PgDb db_;
    bool in_write_ = false;
    bool release_due_ = false; // the last request's savepoint awaits its release
    // A NOTIFY issued inside a transaction reaches listeners only once that transaction commits,
    // and is dropped on rollback.
    std::vector<std::string> notes_;
    // A length, not a note: with 3 notes from earlier requests and 2 from the current one it stays
    // 3, which tells apart the 2 that a request's rollback concerns.
    size_t notes_mark_ = 0; // notes_ before the current request
};

} // namespace vesparo
