#pragma once
// Encrypted store of the Double Ratchet states, one per peer.
//
// Sessions file: {"version":1,"blob":<b64>} on one line, no line end. The blob is
// aead_encrypt of the JSON object {peer: state record, ...} under the store key,
// derive_vault_key(passphrase, salt) with the 16 raw bytes of the salt file.
// Without a key (anonymous user, or not yet unlocked) save does nothing and load
// returns an empty map.
//
// With texts in the outbox the file carries a third member, "outbox": Base64 of
// aead_encrypt of the outbox document (outbox_record.h) under the same key, its
// associated data OUTBOX_AAD_PREFIX followed by the nonce of "blob", so that an
// outbox only opens beside the states it was written with. Readers that know
// only "blob" read the file as before.
//
// Journal: "<stem>.journal" beside the sessions file. Between two rewrites of
// the sessions file, changes are appended to it as lines, each Base64 of
// aead_encrypt of {"states":{peer: state record},"upsert":[outbox entry],
// "remove":[entry ID]} with associated data JOURNAL_AAD_PREFIX followed by the
// nonce of "blob": a line that does not open (older file, torn tail) is
// skipped. Loading applies the lines in order; every save() empties it.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "outbox_record.h"
#include "peer_sessions.h"
#include "platform_keystore.h"
#include "ratchet.h"

namespace vesparo {

// Peer user ID -> ratchet state, in insertion order (the file keeps that order).
using SessionMap = nlohmann::ordered_map<std::string, RatchetState>;

inline constexpr int SESSIONS_VERSION = 1;
inline constexpr const char* OUTBOX_AAD_PREFIX = "vesparo outbox v1";
inline constexpr const char* JOURNAL_AAD_PREFIX = "vesparo journal v1";
// The journal is folded into the sessions file before it grows past this: it
// is read whole at every load.
inline constexpr size_t MAX_JOURNAL_BYTES = 256 * 1024;

// What changed since the store was last written whole, by name: these peers'
// states (with their accepted first messages) and these outbox entries as they
// are now, and these outbox entries gone.
struct StoreChange {
    std::vector<std::string> peers;
    std::vector<std::string> entries;
    std::vector<std::string> removed;
    bool empty() const { return peers.empty() && entries.empty() && removed.empty(); }
};

// What load_outbox found: the entries, or why the stored outbox was refused.
struct LoadedOutbox {
    OutboxRecords records;
    std::optional<std::string> error;
};

// An X3DH first message accepted from a peer: the initiator's ephemeral (base)
// key and the one-time prekey it used, both as canonical Base64.
struct AcceptedX3dh {
    std::string base_key;
    std::optional<std::string> one_time_prekey;
    // The envelope that carried it: the same envelope again is a copy sent
    // twice (its sender did not learn that the relay had it), not a replay.
    // Stored as "envelope_id" when known.
    std::optional<std::string> envelope_id = std::nullopt;
    bool operator==(const AcceptedX3dh&) const = default;
};
// Peer user ID -> its accepted first messages, oldest first. Stored as the
// member "accepted_x3dh" of the peer's state record, so only peers with a
// session keep one.
using X3dhHistory = std::map<std::string, std::vector<AcceptedX3dh>>;
// Older entries of a peer are forgotten past this many (a peer's own restarts).
inline constexpr size_t MAX_ACCEPTED_X3DH_PER_PEER = 256;
// A peer's previous sessions (peer_sessions.h) are stored as the member
// "previous_states" of its state record: an array of state records, oldest
// first, written only when there are some. Readers that do not know it use
// the current session alone.

class SessionStore {
public:
    // Reads no file.
    SessionStore(std::filesystem::path sessions_path, std::filesystem::path salt_path);
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;
    SessionStore(SessionStore&& other) noexcept;
    SessionStore& operator=(SessionStore&& other) noexcept;

    const std::filesystem::path& sessions_path() const { return sessions_path_; }
    const std::filesystem::path& salt_path() const { return salt_path_; }
    bool is_unlocked() const { return _key.has_value(); }
    // A key for another file of this user (HKDF-SHA256 of the store key under
    // `info`), so that file needs no Argon2id run of its own. Throws when locked.
    Bytes derive_subkey(std::string_view info, size_t length = KEY_BYTES) const;

    // Reads the salt file, or makes it with 16 fresh bytes, and derives the key.
    // The passphrase is not checked; a wrong one shows only when load fails.
    void unlock(std::string_view passphrase);
    // The two halves of unlock(), for a derivation run elsewhere: the stored
    // salt (fresh bytes when there is no salt file, not yet written), then the
    // key derived with it, which writes that salt when the file is missing.
    Bytes salt_for_unlock() const;
    void unlock_with_key(Bytes key, const Bytes& salt);
    // One atomic file write. `outbox`, when given and not empty, is written
    // beside the states; without it the file holds no outbox. Empties the journal.
    void save(const SessionMap& sessions, const X3dhHistory& history = {},
              const OutboxRecords* outbox = nullptr, const PreviousSessions* previous = nullptr);
    // `change`, taken from these maps, as one synced journal line: a write of
    // its size, not of the whole store. False, writing nothing, when there is
    // no sessions file to extend (none read or written yet) or the journal is
    // full: save() then. Without a key it does nothing (and returns true).
    bool append(const SessionMap& sessions, const X3dhHistory& history, const OutboxRecords& outbox,
                const StoreChange& change, const PreviousSessions* previous = nullptr);
    std::filesystem::path journal_path() const;
    // All or nothing: any problem prints "[session_persist] failed to load saved
    // sessions, starting fresh: <message>" and gives an empty map. `history`
    // and `previous`, when given, receive the stored first-message history and
    // previous sessions.
    SessionMap load(X3dhHistory* history = nullptr, PreviousSessions* previous = nullptr) const;
    // The stored outbox; empty without a key, a file or the member. A member
    // that does not open or breaks the layout gives no entries and the reason,
    // also printed as "[session_persist] saved outbox refused: <reason>".
    LoadedOutbox load_outbox() const;

    std::filesystem::path _remember_path() const;
    // Nothing happens without a salt file; the held key is not changed.
    void save_remember_me(std::string_view passphrase, const std::string& platform);
    // Wraps the held key; nothing happens while locked.
    void save_remember_me_key(const std::string& platform);
    // Absent (silently) when the blob or the sessions file is missing; absent and
    // locked, with a log line, when the blob cannot be read or unwrapped.
    std::optional<SessionMap> try_auto_unlock(const std::string& platform,
                                              X3dhHistory* history = nullptr,
                                              PreviousSessions* previous = nullptr);
    void clear_remember_me();

private:
    void set_key(Bytes key);
    void clear_key();
    // Applies the journal lines written beside the sessions blob whose nonce is
    // `generation`; each map is optional. A line that opens but breaks the
    // layout ends the replay (printed); returns that problem for the outbox.
    std::optional<std::string> replay_journal(const Bytes& generation, SessionMap* sessions,
                                              X3dhHistory* history, OutboxRecords* outbox,
                                              PreviousSessions* previous = nullptr) const;

    std::filesystem::path sessions_path_;
    std::filesystem::path salt_path_;
    std::optional<Bytes> _key;
    // Nonce of the blob last read or written: the journal extends that file.
    mutable std::optional<Bytes> generation_;
};

// The state record of the inner plaintext, and its reader (which accepts missing
// or null optional members and missing counts and cache).
nlohmann::ordered_json ratchet_state_to_json(const RatchetState& state);
RatchetState ratchet_state_from_json(const nlohmann::ordered_json& record);
// The "accepted_x3dh" member of a state record; empty when it is missing.
std::vector<AcceptedX3dh> accepted_x3dh_from_json(const nlohmann::ordered_json& record);
nlohmann::ordered_json accepted_x3dh_to_json(const std::vector<AcceptedX3dh>& accepted);
// The stored record of one peer: its state, then the members added later.
nlohmann::ordered_json peer_record_to_json(const std::string& peer, const RatchetState& state,
                                           const X3dhHistory& history,
                                           const PreviousSessions* previous);
// The "previous_states" member; empty when it is missing. Only the newest
// MAX_PREVIOUS_SESSIONS_PER_PEER are kept.
std::vector<RatchetState> previous_states_from_json(const nlohmann::ordered_json& record);

} // namespace vesparo
