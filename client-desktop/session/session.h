#pragma once
// GuiSession: the one object per signed-in (or anonymous) user. It ties the
// identity keys, the vault and session store on disk, the device ID and the
// relay connection together, turns relay messages into hook calls, and carries
// texts end to end (X3DH + Double Ratchet).
//
// Everything runs on the thread of the one event loop; nothing is locked.
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "call_description.h"
#include "call_hangup.h"
#include "identity_pin.h"
#include "kdf_schedule.h"
#include "link_errors.h"
#include "messages.h"
#include "one_shot.h"
#include "outbox_state.h"
#include "ratchet.h"
#include "relay_client.h"
#include "safety_numbers.h"
#include "session_hooks.h"
#include "session_persist.h"
#include "turn_keeper.h"
#include "vault.h"

class QTimer;

namespace vesparo {

class HistoryStore;
struct HistoryEntry;

// Relay endpoint the client is built for (CMake cache variable VESPARO_RELAY_URL).
extern const char* const RELAY_URL;
// Name of the data folder inside the home folder.
inline constexpr const char* DATA_DIR_NAME = ".lumetra";
// Every relay reply that the session waits for ("registered", "prekey_bundle").
inline constexpr std::chrono::milliseconds REPLY_TIMEOUT{10'000};
// A store write that failed is retried after this delay, doubled after every
// further failure up to SAVE_RETRY_MAX_DELAY, at most SAVE_RETRY_LIMIT times in
// a row; after that the next incoming envelope or sent text tries again.
inline constexpr std::chrono::milliseconds SAVE_RETRY_DELAY{1'000};
inline constexpr std::chrono::milliseconds SAVE_RETRY_MAX_DELAY{60'000};
inline constexpr int SAVE_RETRY_LIMIT = 12;
// Peers whose call keys a session without history remembers (see check_call).
inline constexpr size_t MAX_CALL_PEERS_IN_MEMORY = 1024;

// The avatar IDs a user can choose, in the order the profile dialog shows them.
inline const std::vector<std::string> BUILT_IN_AVATARS = {
    "default",    "red_fox",   "blue_wolf",  "green_frog", "purple_owl",
    "orange_cat", "teal_bear", "pink_bunny", "yellow_duck"};

// DATA_DIR: "$HOME/.lumetra" (the platform's home folder when HOME is unset).
std::filesystem::path data_dir_from_home();

// Settings that are program constants in normal use; tests and the headless
// client pass others.
struct GuiSessionOptions {
    std::string relay_url = RELAY_URL;
    // Empty: DATA_DIR.
    std::filesystem::path data_dir;
    std::chrono::milliseconds reply_timeout = REPLY_TIMEOUT;
    std::chrono::milliseconds save_retry_delay = SAVE_RETRY_DELAY;
    // Back-off of the reconnect tries after a lost link.
    std::chrono::milliseconds reconnect_first_delay = RECONNECT_FIRST_DELAY;
    std::chrono::milliseconds reconnect_max_delay = RECONNECT_MAX_DELAY;
    // Keepalive and opening time-outs of each link.
    RelayClientOptions link_timings;
    // False: incoming texts stay at the relay (neither decrypted nor acked),
    // for a client that only sends.
    bool take_incoming = true;
    // True: a first connect() that cannot reach the relay keeps trying, as
    // after a lost link, when there is a device ID to sign in with; for a
    // client whose work can wait in the outbox meanwhile.
    bool retry_first_connect = false;
    OutboxOptions outbox;
    // How long the relay has to answer the request for TURN servers.
    std::chrono::milliseconds turn_reply_timeout = TURN_REPLY_TIMEOUT;
};

// How a wait on the relay ended (the session's own bookkeeping).
struct LinkReply {
    enum class Kind { Done, NotRegistered, Refused, Lost };
    Kind kind = Kind::Done;
    std::string text; // Done: a device ID (registration); Refused, Lost: why
};

// A text that arrived while no on_message hook was set.
struct EarlyMessage {
    std::string peer;
    std::string text;
};

class GuiSession : public SessionHooks {
public:
    // Touches neither files nor the network.
    GuiSession(std::string user_id, bool is_anonymous = false, GuiSessionOptions options = {});
    ~GuiSession();
    GuiSession(const GuiSession&) = delete;
    GuiSession& operator=(const GuiSession&) = delete;

    // ---- identity (synchronous; the Argon2id derivations block) ----

    // New identity (100 one-time prekeys). Unless anonymous: creates the vault
    // (replacing one with this stem) and unlocks the session store. Returns the
    // public registration record.
    nlohmann::ordered_json setup_new_identity(const std::optional<std::string>& passphrase);
    // Fails with VaultError ("no vault found on this device", "wrong passphrase
    // or corrupted vault") before anything changes.
    void unlock_existing_identity(const std::string& passphrase, bool remember_me = false);
    // The same two with the derivations run elsewhere: identity_salts() gives
    // the salts (vault, then session store) whose keys the caller derives.
    // A new identity's salts are fresh: pass the same ones back.
    std::vector<Bytes> identity_salts(bool new_identity) const;
    nlohmann::ordered_json setup_new_identity(const DerivedKeys& keys,
                                              const std::vector<Bytes>& salts);
    void unlock_existing_identity(const DerivedKeys& keys, const std::vector<Bytes>& salts,
                                  bool remember_me);
    bool has_remembered_login() const;
    bool try_auto_login();
    // Clears both remember-me blobs and forgets the private keys; keeps the
    // connection and the sessions in memory.
    void logout();

    // The stored device ID, trimmed (possibly empty); absent when there is no
    // file or the session is anonymous. Does not set device_id.
    std::optional<std::string> load_device_id() const;
    // Sets device_id; unless anonymous also writes the device-ID file.
    void save_device_id(const std::string& id);

    std::string my_identity_x25519_pub_b64() const;
    std::string my_identity_ed25519_pub_b64() const;
    nlohmann::ordered_json rebuild_public_registration() const;

    // ---- relay (asynchronous) ----

    // Loads the stored sessions (the first time), makes a relay client,
    // installs the handlers and says "hello"; answers the relay's
    // auth_challenge from the unlocked private keys. With a device ID it then
    // waits until the relay has signed us in, registering again when the relay
    // no longer knows us. Without one the caller registers next. Fails with
    // RelayUnreachableError, AuthRefusedError, RegistrationRefusedError,
    // LinkLostError or TimeoutError. Once signed in, a lost link is
    // re-established by itself (see link_status).
    QCoro::Task<> connect();
    // "register": waits for "registered" (reply_timeout), saves the device ID
    // and counts as signed in. Fails at once on the relay's "error"
    // (RegistrationRefusedError with its reason, AuthRefusedError) or when the
    // link ends (LinkLostError); TimeoutError otherwise. (`register` is a C++
    // keyword.)
    QCoro::Task<> register_device(nlohmann::ordered_json public_registration);

    // The link's current state; reconnect_now() skips the rest of a back-off
    // wait (or tries again after a refusal).
    LinkStatus link_status() const;
    void reconnect_now();
    // Closes the link on purpose and stops reconnecting (Offline).
    void disconnect();

    // Pass-throughs; they fail before connect().
    QCoro::Task<> search_users(std::string query);
    QCoro::Task<> add_contact(std::string contact_id);
    QCoro::Task<> list_contacts();
    QCoro::Task<> update_profile(std::optional<std::string> bio,
                                 std::optional<std::string> avatar_id);
    // Asks for the user's own bio and avatar; on_profile hears the answer.
    QCoro::Task<> get_profile();
    QCoro::Task<> create_group(std::string name);
    QCoro::Task<> join_group(std::string invite_token);
    QCoro::Task<> list_groups();
    // Asks the relay to take us out of the group; on_group_left follows.
    QCoro::Task<> leave_group(std::string group_id);
    // kind: "offer", "answer", "ice_candidate" or "hangup" (goes out as "rtc_" + kind).
    QCoro::Task<> send_rtc_signal(std::string kind, std::string to_user, std::string payload);
    // A "hangup" telling `to_user` why (call_hangup.h).
    QCoro::Task<> send_call_hangup(std::string to_user, HangupReason reason);
    // The TURN servers the relay offers for calls, while their credentials are
    // valid; absent when it offers none (or does not know the request).
    std::optional<TurnCredentials> turn_credentials() const { return turn_.current(); }
    TurnKeeper::State turn_state() const { return turn_.state(); }
    QCoro::Task<TurnKeeper::State> wait_turn_settled(std::chrono::milliseconds timeout) {
        return turn_.wait_settled(timeout);
    }

    // ---- signed call set-up (call_trust.cpp) ----

    // Signature of our call description to `to_user` with the identity key
    // (call_signature.h); throws without an unlocked identity.
    std::string sign_call(const std::string& to_user, const std::string& type,
                          const std::string& sdp) const;
    // The verdict on a description from `from_user` in a frame of
    // `expected_type` ("offer", "answer"), by the peer's pinned Ed25519 key. A
    // signed one from a peer without a pin pins the keys of a freshly fetched
    // bundle first (first seen only; a pin is never replaced). A verified one
    // marks the peer as signing its calls: an unsigned one is refused from then
    // on. With history, pin and mark are sealed in it; an anonymous session (or
    // one whose history could not be opened) keeps them in memory while it
    // lives, so it catches a downgrade only within one run. Never throws: what
    // cannot be judged is Refused.
    QCoro::Task<CallTrust> check_call(std::string from_user, std::string expected_type,
                                      CallDescriptionPayload payload);

    // ---- conversation ----

    // Puts the text into the outbox (stored with the sessions) and reports it,
    // Pending, through on_outgoing (or on_message(peer, text, true)); it is
    // encrypted and written when the link is up and the texts before it to the
    // same peer are out. A first message starts a session from the peer's
    // bundle. on_delivery follows. Fails only for a text the outbox cannot take
    // (too long, not UTF-8, outbox full, no identity).
    QCoro::Task<> send_to_peer(std::string peer, std::string text);
    // X3DH as initiator; stores and saves the new sending session; returns the
    // x3dh_init record. Fails with "SECURITY: ..." for a bad bundle signature.
    QCoro::Task<X3dhInit> start_session(std::string peer);
    QCoro::Task<PrekeyBundle> _fetch_bundle(std::string peer);
    // Fails with "no session with <peer>" when there is none.
    QCoro::Task<> send_message(std::string peer, std::string text,
                               std::optional<X3dhInit> x3dh_init = std::nullopt);
    RatchetState
    _bootstrap_receiver_session(const std::string& sender_identity_pub_b64,
                                const std::string& sender_ephemeral_pub_b64,
                                const std::optional<std::string>& one_time_prekey_used);
    // Decrypts; the save, the ack and the hooks follow once the envelopes that
    // are already waiting have been decrypted (one store rewrite for a run).
    QCoro::Task<> _handle_incoming_envelope(Envelope envelope);

    // ---- groups (group_flow.cpp) ----

    // Puts one outbox entry per other member of the group (by our copy of its
    // member list) into the outbox, all stored before any goes out; each is
    // the member's copy, encrypted through the one-to-one session with it (set
    // up as for a first text when missing) with the group's ID in its header.
    // Each copy is reported through on_outgoing and on_delivery with its
    // group_id; a member whose verified safety number changed gets a Failed
    // copy, sent again by retry_outgoing once the change is accepted. Fails for
    // a group we are not in and as send_to_peer does. Returns the entries' IDs.
    QCoro::Task<std::vector<std::string>> send_group_text(std::string group_id, std::string text);
    // Our copy of a group's member list (empty when unknown), in joining order.
    std::vector<std::string> group_members(const std::string& group_id) const;
    // The relay answered list_groups on this link (or the wait for it ended).
    bool groups_known() const { return groups_.known; }
    // The groups we are in as the relay told us on this link (records with
    // their members), in the order we first heard of them. The session asks
    // for the list itself whenever the link comes up; a window opened later
    // starts from this and follows the group hooks.
    std::vector<GroupRecord> known_groups() const;

    // Sends a Failed text again (a no-op for any other ID).
    QCoro::Task<> retry_outgoing(std::string id);
    // The texts of the user's own still in the outbox, oldest first.
    std::vector<OutgoingText> outbox_snapshot() const;

    // The encrypted conversation history, for reading (the window pages it).
    // Open from the moment the identity is unlocked; nullptr for an anonymous
    // session, before that, or when it could not be opened (history_problem()
    // says why). Received texts are in it before on_message, and a new delivery
    // state before on_delivery. The user's own new texts are written once their
    // envelopes are out (or the link is found down), before any later entry of
    // the history: on_outgoing reports them first, with the text to draw.
    HistoryStore* history() const { return history_.get(); }
    // Whether this own text's history row is still to be written.
    bool history_write_due(const std::string& id) const;
    const std::optional<std::string>& history_problem() const { return history_problem_; }

    // ---- safety numbers (identity_pins.cpp) ----
    // A peer's identity keys are pinned the first time a session with it is set
    // up (either way). Nothing is pinned for an anonymous session or without a
    // history; all of these then answer as for a peer without a pin. They
    // throw HistoryError for a pin row that was altered.

    // nullopt: no keys pinned for the peer yet (NO_SAFETY_NUMBER_YET).
    std::optional<ConversationSafety> safety_number_with(const std::string& peer) const;
    bool is_verified(const std::string& peer) const;
    // False (nothing changed) without a pin, or when marking a peer verified
    // whose changed number was not accepted yet.
    bool set_verified(const std::string& peer, bool verified);
    // Marks verified the number the user compared (the one safety_number_with
    // gave); a changed number compared this way is accepted with it. False when
    // the number is no longer the peer's.
    bool verify_safety_number(const std::string& peer, const std::string& compared_digits);
    // Takes the changed keys as the pin (unverified) and unblocks sending;
    // false when no change waits.
    bool accept_safety_number(const std::string& peer);
    // The verified peer's keys changed and the change was not accepted:
    // send_to_peer throws SafetyNumberChangedError.
    bool sending_blocked(const std::string& peer) const;

    // Texts received while on_message was unset, oldest first; the caller takes
    // them over (the window does so when it sets on_message).
    std::vector<EarlyMessage> take_early_messages();

    // ---- state (read by the windows and tests) ----

    const std::string user_id;
    const bool is_anonymous;
    std::optional<std::string> device_id;
    const std::filesystem::path data_dir;
    const std::filesystem::path vault_path;
    const std::filesystem::path device_id_path;
    const std::filesystem::path history_path;
    std::optional<nlohmann::ordered_json> private_keys;

    const GuiSessionOptions& options() const { return options_; }
    void set_reply_timeout(std::chrono::milliseconds timeout) { options_.reply_timeout = timeout; }

    bool has_vault() const { return vault.exists(); }
    const SessionStore& store() const { return session_store; }
    // The ratchet sessions in memory, by peer.
    const SessionMap& ratchet_sessions() const { return sessions; }
    // The sessions kept beside them for decrypting only, by peer.
    const PreviousSessions& previous_sessions() const { return previous_sessions_; }
    // Drops the session with `peer` (memory and store); the next text starts anew.
    void forget_session(const std::string& peer);
    size_t pending_bundle_fetches() const { return _bundle_futures.size(); }
    // The current link's client (nullptr while there is none), for watching
    // frames; the session keeps ownership and may replace it at any time.
    RelayClient* relay_client() const { return relay_.get(); }

private:
    Vault vault;
    SessionStore session_store;
    std::unique_ptr<RelayClient> relay_;
    SessionMap sessions;
    std::map<std::string, std::shared_ptr<OneShot<PrekeyBundle>>> _bundle_futures;

    // What became of an incoming envelope.
    enum class Outcome { Text, Copy, Undecryptable };
    // A handled envelope waiting for its hooks, the store rewrite and its ack.
    struct Received {
        std::string envelope_id;
        std::string peer;
        Outcome outcome = Outcome::Text;
        std::string text;
        bool new_session = false;
        // A group text: the "group_id" of its header, and whether the header's
        // tag binds that ID to this very message.
        std::string group_id = {};
        bool group_bound = false;
        // The session's identity keys are not the pinned ones.
        bool safety_changed = false;
        bool shown = false;
        // Its history entries were written (or given up on).
        bool recorded = false;
    };
    // A sending session that is not kept until its first message is out.
    using PreparedSession = PreparedFirst;

    // Called by the link keeper: the relay took our hello and sign-in (up), or
    // the link was lost (down). The outbox sends on up and re-sends what was in
    // flight after a down.
    void on_link_up();
    void on_link_down(const std::string& reason);

    // ---- link keeper (link_keeper.cpp) ----
    void load_stored_sessions();
    // A new link and, with a device ID, the sign-in on it; throws when the
    // link is lost or replaced meanwhile.
    QCoro::Task<> establish_link();
    QCoro::Task<uint64_t> open_link(bool will_sign_in);
    QCoro::Task<> await_sign_in(uint64_t link);
    // Throws unless `link` is still the live one; a link the relay refused
    // throws AuthRefusedError.
    void check_link(uint64_t link) const;
    // What a wait that ended with the link means: refused or just lost.
    [[noreturn]] void throw_link_lost() const;
    void signed_in();
    void link_ended(uint64_t link, const std::string& reason);
    void end_link(const std::string& reason);
    void schedule_retry(const std::string& reason);
    void tick_countdown();
    void start_attempt();
    QCoro::Task<> reconnect_attempt(uint64_t attempt);
    void set_link_status(LinkStatus status);
    void stop_retry_timers();

    // ---- signed call set-up (call_trust.cpp) ----
    QCoro::Task<std::optional<PeerIdentityKeys>> fetch_call_keys(std::string peer);
    // What is known of `peer`; with `need_key` and no pin, pins a fresh bundle's keys.
    QCoro::Task<CallPeerTrust> call_peer_trust(std::string peer, bool need_key);
    void note_signed_calls(const std::string& peer);

    // Creates the data folder, owner-only, when it is missing.
    void ensure_data_dir() const;

    // ---- identity pins (identity_pins.cpp) ----
    // Pins or checks the peer's keys. On a change not reported before, an
    // unverified peer's new keys are accepted at once; a verified peer's stay
    // pending. True for a change the user must be told about.
    bool pin_changed(const std::string& peer, const PeerIdentityKeys& keys);
    // The sending side: the keys of a fetched bundle. A change is noted and
    // reported at once; throws SafetyNumberChangedError when sending is blocked.
    void check_bundle_keys(const PrekeyBundle& bundle, const std::string& peer);
    // The receiving side: the keys of a first message; a failure to check is
    // logged, never fatal for the text.
    bool check_sender_keys(const std::string& peer, const X3dhInit& init);
    void write_safety_note(const std::string& peer, const std::string& message_id);
    std::string safety_number_of(const std::string& peer, const PeerIdentityKeys& keys) const;
    void report_safety_change(const std::string& peer);

    // ---- history (history_writes.cpp) ----
    // Opens the history once the store is unlocked (not for anonymous sessions).
    void open_history();
    // Writes the history entries of the received envelopes not yet recorded,
    // in one transaction. False when the write failed and is tried again
    // later: nothing of them may be shown or acked before.
    bool record_received();
    void schedule_history_retry();
    // The user's own texts; the history keeps one copy of each, so the
    // outbox's texts can be written again at load (a crash may have come
    // between the outbox and the history).
    void record_outgoing(std::span<const OutboxRecord> records);
    // New texts are written once their envelopes are out (the outbox is their
    // durable copy until then), and before anything else touches their rows.
    void record_unrecorded();
    void append_outgoing(std::vector<HistoryEntry>& entries);
    void record_delivery(const DeliveryUpdate& update);
    // Logged (never the text) and reported through on_error in plain words.
    void report_history_failure(const std::string& what, const std::exception& e);
    void install_handlers();
    void install_reply_handlers();
    void install_directory_handlers();
    QCoro::Task<> answer_auth_challenge(Json message);
    QCoro::Task<> ask_turn_credentials();
    QCoro::Task<PreparedSession> prepare_sending_session(const std::string& peer);
    Json build_envelope(const std::string& envelope_id, const std::string& peer,
                        RatchetState& state, const std::string& text,
                        const std::optional<X3dhInit>& x3dh_init, const std::string& group_id = {});
    Received open_envelope(const Envelope& envelope);
    Received open_envelope(const Envelope& envelope, const EnvelopeHeader& header, Bytes& binding);
    Bytes open_with_new_session(const std::string& peer, const EnvelopeHeader& header,
                                const Bytes& ciphertext, const std::string& envelope_id,
                                Bytes& binding);
    // The text decrypted by one of the peer's previous sessions, if any does.
    std::optional<Bytes> open_with_previous_session(const std::string& peer,
                                                    const EnvelopeHeader& header,
                                                    const Bytes& ciphertext, Bytes& binding);
    // ---- groups (group_flow.cpp) ----
    void install_group_handlers();
    QCoro::Task<> ask_groups();
    // Whether a received group text may be shown: bound and from a member.
    bool accept_group_text(const Received& r) const;
    void show_group_text(const Received& r);
    // Received group texts wait for the member lists of this link.
    bool waiting_for_groups() const;
    void on_groups_listed(const std::vector<GroupRecord>& groups);
    void put_group(const GroupRecord& group, std::vector<std::string> members);
    void show(Received& r);
    QCoro::Task<> flush_received();
    void schedule_flush();
    void schedule_save_retry();
    bool is_pending(const std::string& envelope_id) const;
    void save_sessions();
    // After a text went out: a failed store write is retried, not reported.
    // False when the write failed (a retry is scheduled).
    bool save_sessions_or_retry();
    RelayClient& relay_or_throw() const;
    const nlohmann::ordered_json& keys_or_throw() const;

    // ---- the outbox (outbox_*.cpp) ----
    // Registers "sent" and the outbox's view of "contacts_list" on a new relay
    // client; called at the end of install_handlers.
    void install_outbox_handlers();
    // For the "error" handler: true when the error was about an envelope of
    // ours and is dealt with (nobody else should see it).
    bool outbox_claims_error(const Json& message);
    // For list_contacts: a request of the windows was written.
    void note_contacts_request();
    void ensure_outbox_loaded();
    bool outbox_link_ready() const;
    void schedule_pump(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    QCoro::Task<> pump_outbox();
    void seal_ready_entries();
    bool seal_entry(OutboxRecord& entry, RatchetState& state, const std::optional<X3dhInit>& init);
    // Fails an unsealed entry to a peer whose changed safety number blocks
    // sending; `refused` caches the answer per peer for one pass.
    bool refused_for_safety(OutboxRecord& entry, std::map<std::string, bool>& refused);
    QCoro::Task<> write_ready_entries();
    QCoro::Task<> fetch_first_session(std::string peer);
    void fail_first_waiting(const std::string& peer, const std::string& reason);
    void apply_verdicts(const std::vector<Verdict>& verdicts);
    void take_entry(OutboxRecords::iterator it);
    // A refusal of an envelope written on an earlier link (or run) that the
    // relay gives before it looks for duplicates: the relay may hold it.
    bool may_be_queued(const Verdict& refusal) const;
    // Queued, and handed to on_delivery by flush_reports once the entries are
    // no longer being walked (a hook may send another text).
    void report_delivery(const OutboxRecord& entry, DeliveryState state);
    void flush_reports();
    // Writes what changed in the outbox: one journal line, or the whole store
    // when the journal cannot take it. Throws when the write fails.
    void store_outbox();
    void on_store_saved();
    void schedule_settle();
    void schedule_compaction();
    // Runs a store write; a failure is logged, retried later and answers false.
    bool store_or_retry(const std::function<void()>& write);
    void start_resync();
    // A text from `peer` on the session a first message of ours opened, which
    // the relay has not confirmed yet: the answer proves it arrived. Decrypts
    // it and keeps that session; nothing when no such session opens it.
    std::optional<Bytes> open_with_first_sent(const std::string& peer, const EnvelopeHeader& header,
                                              const Bytes& ciphertext, Bytes* binding = nullptr);
    // Stores what the outbox has not stored yet, and folds the journal into the
    // sessions file, as the program ends.
    void store_outbox_at_exit() noexcept;

    GuiSessionOptions options_;
    std::shared_ptr<OneShot<LinkReply>> registration_;
    // The sign-in check of a link: answered by "contacts_list",
    // "not_registered" or an "error".
    std::shared_ptr<OneShot<LinkReply>> handshake_;
    // Answers still due to the handshake's list_contacts; they are not news.
    int handshake_answers_due_ = 0;
    // The relay refused this link's proof of identity (it closes it next).
    bool auth_refused_ = false;
    LinkStatus link_status_;
    bool stored_sessions_loaded_ = false;
    // Set once signed in; a lost link is then re-established.
    bool keep_link_ = false;
    // A connect() or reconnect try is under way; it handles a loss itself.
    bool connecting_ = false;
    // Each link and each try gets a number; callbacks of older ones are stale.
    uint64_t link_number_ = 0;
    uint64_t attempt_number_ = 0;
    std::chrono::milliseconds next_delay_{0};
    std::chrono::steady_clock::time_point retry_at_;
    std::unique_ptr<QTimer> retry_timer_;
    std::unique_ptr<QTimer> countdown_timer_;
    OutboxRun outbox_;
    // The groups we are in, by group ID text, as the relay told us on this link.
    struct GroupEntry {
        Json id;
        std::vector<std::string> members;
        std::string name = {};
        std::string invite_token = {};
        // When we first heard of it: windows list groups in this order.
        uint64_t order = 0;
    };
    struct GroupBook {
        std::map<std::string, GroupEntry> groups;
        uint64_t next_order = 0;
        // The relay answered list_groups since the link came up.
        bool known = false;
        std::unique_ptr<QTimer> wait_timer;
    };
    GroupBook groups_;
    // Handled envelopes not yet acked; an ack waits for a successful store write.
    std::vector<Received> received_;
    bool flush_scheduled_ = false;
    bool store_dirty_ = false;
    bool retry_scheduled_ = false;
    int save_failures_ = 0;
    std::unique_ptr<HistoryStore> history_;
    std::optional<std::string> history_problem_;
    int history_failures_ = 0;
    bool history_retry_scheduled_ = false;
    // Per peer, the X3DH first messages accepted from it (kept with the sessions).
    X3dhHistory x3dh_history_;
    // Per peer, sessions kept only for decrypting (peer_sessions.h; stored too).
    PreviousSessions previous_sessions_;
    std::deque<EarlyMessage> early_messages_;
    // Call keys and marks by peer, for a session without history.
    std::map<std::string, CallPeerTrust> call_trust_in_memory_;
    // Asked on every signed-in link; see turn_keeper.h.
    TurnKeeper turn_{[this] { return ask_turn_credentials(); }, options_.turn_reply_timeout};
    // Turns false on destruction: queued work and waits of this session then
    // never resume.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    template <class T> std::shared_ptr<OneShot<T>> make_wait() const {
        return std::make_shared<OneShot<T>>(alive_);
    }
};

} // namespace vesparo
