#pragma once
// The relay without sockets: per-connection state, the request handlers, the
// store and an outbox of frames keyed by connection ID. RelayServer drives it
// from the Qt event loop; a fuzzer or test can drive it directly:
//
//   auto store = open_relay_store(dir + "/relay.db", SyncMode::Normal);
//   RelayCore core(RelayConfig{}, store.get());
//   uint64_t id = core.open_connection("127.0.0.1");
//   core.on_frame(id, R"({"type":"hello","user_id":"a"})");
//   for (const OutFrame& f : core.take_output()) ...;   // commits, then hands out replies
//   core.close(id);
//
// Nothing here needs a running event loop: time comes from std::chrono, and
// take_output() commits the batch itself.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay_config.h"
#include "relay_connection.h"
#include "relay_store.h"
#include "request_fields.h"
#include "window_limit.h"

namespace vesparo {

struct OutFrame {
    uint64_t conn_id;
    std::string text;
    bool close_after; // close the connection once this frame is sent
    // A live envelope for its recipient: it may leave before the commit (see
    // take_live_output).
    bool live = false;
};

// Running totals for the metrics endpoint.
struct RelayCounters {
    uint64_t envelopes_stored = 0;
    uint64_t envelopes_delivered = 0; // sent to a recipient's connection (pages and live)
    uint64_t envelopes_expired = 0;
    uint64_t commits = 0;
    uint64_t commit_micros = 0;
};

class RelayCore {
public:
    RelayCore(const RelayConfig& config, RelayStore* store);

    // A new connection from `address` (no port); returns its ID.
    uint64_t open_connection(const std::string& address);
    // One text frame from the client. Never throws.
    void on_frame(uint64_t id, std::string_view text);
    // A binary frame: refused, but it spends the request budget like any request.
    void on_binary(uint64_t id);
    // The connection is gone (closed by either side).
    void close(uint64_t id);
    // The connection did not authenticate in time.
    void on_auth_timeout(uint64_t id);
    // Deletes envelopes older than the expiry.
    void expire_queued();
    // Commits the batch, then returns its frames; after a failed commit, only
    // the closing errors of every connection.
    std::vector<OutFrame> take_output();
    // Takes the live envelopes that no earlier frame to the same connection
    // waits before, to be written while the batch commits. Safe without the
    // commit: the sender hears "sent" only after it, so a crash before it
    // makes the sender send again, and the recipient drops the copy by its
    // envelope ID; an ack of an envelope the relay lost is ignored.
    std::vector<OutFrame> take_live_output();
    bool has_output() const { return !outbox_.empty() || store_->in_write(); }
    bool is_open(uint64_t id) const { return conns_.count(id) != 0; }
    const RelayCounters& counters() const { return counters_; }
    size_t online_users() const { return online_.size(); }
    // Takes what other relay nodes on the same database sent, into the outbox; false
    // when the database connection failed.
    bool on_node_messages();

private:
    enum class Access { BeforeHello, Challenged, AfterHello, Authenticated };
    enum class Budget { Request, Ack, Offer };
    using Handler = void (RelayCore::*)(Connection&, const ojson&);
    struct Route {
        Handler handler;
        Access access;
        Budget budget;
    };
    static const Route* route(const std::string& type);

    Connection* find(uint64_t id);
    bool take_budget(Connection& c, const Frame* frame);
    void handle_frame(Connection& c, const Frame& frame);
    bool held_until_proof(const Connection& c, const Frame& frame);
    void check_access(const Connection& c, const Route* r, const std::string& type);
    double ack_rate() const;

    // relay_register.cpp
    void handle_hello(Connection& c, const ojson& msg);
    void handle_auth_response(Connection& c, const ojson& msg);
    void handle_register(Connection& c, const ojson& msg);
    bool may_take_over(const Connection& c, const UserRecord& user) const;
    bool claims_stored_identity(const Connection& c, const ojson& msg);
    void bind_user(Connection& c, const RegistrationKeys& keys);
    void create_user(Connection& c, const RegistrationKeys& keys);
    bool take_registration(const std::string& address);

    // relay_handlers.cpp
    void handle_fetch_bundle(Connection& c, const ojson& msg);
    bool take_bundle_fetch(const std::string& requester, const std::string& target);
    void handle_send_message(Connection& c, const ojson& msg);
    void handle_ack(Connection& c, const ojson& msg);
    void handle_rtc(Connection& c, const ojson& msg);
    void handle_turn_credentials(Connection& c, const ojson& msg);
    void handle_search_users(Connection& c, const ojson& msg);
    void handle_add_contact(Connection& c, const ojson& msg);
    void handle_remove_contact(Connection& c, const ojson& msg);
    void handle_list_contacts(Connection& c, const ojson& msg);
    void handle_update_profile(Connection& c, const ojson& msg);
    void handle_get_profile(Connection& c, const ojson& msg);
    void handle_create_group(Connection& c, const ojson& msg);
    void handle_join_group(Connection& c, const ojson& msg);
    void handle_list_groups(Connection& c, const ojson& msg);
    void handle_leave_group(Connection& c, const ojson& msg);
    void tell_members(const std::vector<std::string>& members, const std::string& except,
                      const std::string& frame);
    ojson group_json(const GroupRecord& g);
    ojson summary_json(const UserRecord& u, bool with_online);

    // relay_users.cpp: one user, whatever form of the ID a request names.
    void load_legacy_ids();
    std::optional<UserRecord> find_user(const std::string& any_form);
    bool same_user(const std::string& a, const std::string& b) const;

    // relay_delivery.cpp
    void authenticate(Connection& c);
    void send_next_page(Connection& c);
    void deliver(const std::string& recipient, const std::string& envelope_body, int64_t seq);
    // Sends a committed envelope to the recipient's connections here that are past
    // their backlog and were not sent it in a page; body() is asked once at most.
    void push_live(const std::string& recipient, int64_t seq,
                   const std::function<std::optional<std::string>()>& body);
    void on_acked(Connection& c);
    bool is_online(const std::string& user_id) const;
    void went_offline(const Connection& c);
    int64_t expiry_cutoff() const;
    // The cutoff of the last sweep still in force; none after an undo.
    int64_t swept_cutoff_ = -1;

    // relay_outbox.cpp: every outgoing frame goes through the outbox, which is handed
    // out only after the batch's writes are committed.
    void send(Connection& c, const ojson& msg);
    void send_text(uint64_t conn_id, std::string text);
    // To the user's connections here and, after the commit, on other nodes.
    void send_to_user(const std::string& user_id, const std::string& text);
    void send_local(const std::string& user_id, const std::string& text);
    void send_error(Connection& c, const std::string& reason,
                    const std::optional<std::string>& envelope_id = std::nullopt);
    void fail_and_close(Connection& c, const std::string& reason);
    void log(const Connection& c, const std::string& line) const;

    RelayConfig config_;
    RelayStore* store_;
    std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
    std::unordered_map<std::string, std::vector<uint64_t>> online_;
    // NFC form -> stored form, for users registered before IDs were normalized.
    std::unordered_map<std::string, std::string> legacy_ids_;
    std::unordered_map<std::string, TokenBucket> registrations_;
    // Prekey bundle fetches per (requester, target).
    WindowLimit bundle_fetches_;
    std::vector<OutFrame> outbox_;
    RelayCounters counters_;
    uint64_t next_id_ = 1;
};

// User-chosen text in log lines: no control characters (no forged lines), bounded length.
std::string printable(const std::string& s);

} // namespace vesparo
