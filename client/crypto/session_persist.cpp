/*
 * Keeps ratchet sessions, accepted first messages, previous sessions and the outbox encrypted on
 * disk, and reads them back. SessionStore needs a key from an unlock before it reads or writes
 * them; save encrypts one JSON record per peer and replaces the sessions file, while load and
 * load_outbox reverse this and then replay the journal over the result. The nonce of the sessions
 * blob ties the parts together: the outbox is authenticated with it and journal lines are matched
 * to it, so generation_ follows the blob last written or read. The free functions convert the
 * records to and from JSON.
 */
#include "session_persist.h"

#include <algorithm>
#include <iostream>
#include <system_error>

#include <unistd.h>

#include "atomic_file.h"
#include "bounded_json.h"
#include "json_errors.h"
#include "vault.h"

namespace vesparo {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

ordered_json optional_b64(const std::optional<Bytes>& value) {
    return value ? ordered_json(b64(*value)) : ordered_json(nullptr);
}

// A missing member throws in at() and a value that is not a string throws in get_ref, so a record
// without its root key never becomes a state with an empty one.
Bytes required_bytes(const ordered_json& record, const char* name) {
    return unb64(record.at(name).get_ref<const std::string&>());
}

// Missing and null both mean absent; null is what optional_b64 writes. A present value of another
// type throws.
std::optional<Bytes> optional_bytes(const ordered_json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || it->is_null())
        return std::nullopt;
    return unb64(it->get_ref<const std::string&>());
}

// The type is tested before get, which would convert other numbers silently: -1 would wrap to a
// huge count and 1.5 would become 1. Both are refused here.
uint64_t counter(const ordered_json& value, const std::string& what) {
    if (!value.is_number_unsigned())
        throw Error(what + " must be a non-negative integer");
    return value.get<uint64_t>();
}

uint64_t optional_counter(const ordered_json& record, const char* name) {
    auto it = record.find(name);
    return it == record.end() ? 0 : counter(*it, std::string("\"") + name + "\"");
}

// The nonce that opens a blob: it names the file version the journal extends.
Bytes blob_nonce(const Bytes& blob) {
    // The clamp keeps a blob shorter than a nonce from being read past its end; the result is then
    // just as short.
    return Bytes(blob.begin(),
                 blob.begin() + static_cast<long>(std::min(blob.size(), AEAD_NONCE_BYTES)));
}

// The outbox's associated data: the prefix, then the nonce of the states' blob.
Bytes outbox_aad(const Bytes& sessions_blob) {
    const std::string_view prefix(OUTBOX_AAD_PREFIX);
    Bytes aad;
    aad.reserve(prefix.size() + AEAD_NONCE_BYTES);
    for (char c : prefix)
        aad.push_back(static_cast<uint8_t>(c));
    for (size_t i = 0; i < std::min(sessions_blob.size(), AEAD_NONCE_BYTES); ++i)
        aad.push_back(sessions_blob[i]);
    return aad;
}

std::string encrypt_json(const Bytes& key, const ordered_json& doc, const Bytes& aad) {
    std::string text = with_json_errors([&] { return doc.dump(); });
    Bytes plaintext(text.begin(), text.end());
    // The key material exists twice at this point. The JSON text is wiped at once, the byte copy
    // when the scope ends, which also covers an exception from the encryption.
    secure_wipe(text);
    WipeOnExit wipe_plaintext(plaintext);
    return b64(aead_encrypt(key, plaintext, aad));
}

OutboxRecords open_outbox(const Bytes& key, const ordered_json& outer) {
    const auto member = outer.find("outbox");
    // An outbox without entries is stored by leaving the member out, so its absence is a normal
    // result and not an error.
    if (member == outer.end())
        return {};
    if (!member->is_string())
        throw Error("\"outbox\" is not a string");
    const std::string& text = member->get_ref<const std::string&>();
    // The length is tested before the Base64 decoding and the decryption, so an oversized member
    // costs neither.
    if (text.size() > MAX_OUTBOX_MEMBER_CHARS)
        throw Error("\"outbox\" is larger than the outbox limits allow");
    // The states are not decrypted here: only the nonce at the front of their blob is needed to
    // rebuild the associated data.
    const Bytes sessions_blob = unb64(outer.at("blob").get_ref<const std::string&>());
    Bytes plaintext = aead_decrypt(key, unb64(text), outbox_aad(sessions_blob));
    WipeOnExit wipe_plaintext(plaintext);
    return outbox_from_json(parse_bounded_json(as_text(plaintext)));
}

Bytes read_salt(const fs::path& path) {
    const std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}

} // namespace

ordered_json ratchet_state_to_json(const RatchetState& s) {
    ordered_json skipped = ordered_json::array();
    // The reader takes these three elements by position, so their order is part of the file
    // format.
    for (const SkippedKey& k : s.skipped_keys)
        skipped.push_back(ordered_json::array({b64(k.dh_pub), k.n, b64(k.message_key)}));

    ordered_json r = ordered_json::object();
    r["root_key"] = b64(s.root_key);
    r["dh_self_priv"] = b64(s.dh_self_priv);
    r["dh_self_pub"] = b64(s.dh_self_pub);
    r["dh_remote_pub"] = optional_b64(s.dh_remote_pub);
    r["send_chain_key"] = optional_b64(s.send_chain_key);
    r["recv_chain_key"] = optional_b64(s.recv_chain_key);
    r["send_count"] = s.send_count;
    r["recv_count"] = s.recv_count;
    r["skipped_keys"] = std::move(skipped);
    return r;
}

// The root key and the own ratchet key pair are required. The other members may be missing, which
// leaves them absent, zero or empty.
RatchetState ratchet_state_from_json(const ordered_json& r) {
    return with_json_errors([&] {
        if (!r.is_object())
            throw Error("state record is not a JSON object");
        RatchetState s;
        s.root_key = required_bytes(r, "root_key");
        s.dh_self_priv = required_bytes(r, "dh_self_priv");
        s.dh_self_pub = required_bytes(r, "dh_self_pub");
        s.dh_remote_pub = optional_bytes(r, "dh_remote_pub");
        s.send_chain_key = optional_bytes(r, "send_chain_key");
        s.recv_chain_key = optional_bytes(r, "recv_chain_key");
        s.send_count = optional_counter(r, "send_count");
        s.recv_count = optional_counter(r, "recv_count");
        auto it = r.find("skipped_keys");
        // A missing cache is accepted, but null is not: get_ref throws for anything but an array.
        if (it != r.end()) {
            for (const ordered_json& e : it->get_ref<const ordered_json::array_t&>()) {
                // The size has to be checked before the indexing below, because operator[] on a
                // const JSON array does no range check.
                if (!e.is_array() || e.size() != 3)
                    throw Error("skipped key entry must have three elements");
                s.skipped_keys.push_back(SkippedKey{unb64(e[0].get_ref<const std::string&>()),
                                                    counter(e[1], "skipped key number"),
                                                    unb64(e[2].get_ref<const std::string&>())});
            }
        }
        return s;
    });
}

// The two optional members are written differently, and the reader relies on it: an absent
// one_time_prekey is stored as null, an unknown envelope_id is left out.
ordered_json accepted_x3dh_to_json(const std::vector<AcceptedX3dh>& accepted) {
    ordered_json out = ordered_json::array();
    for (const AcceptedX3dh& a : accepted) {
        ordered_json e = ordered_json::object();
        e["base_key"] = a.base_key;
        e["one_time_prekey"] =
            a.one_time_prekey ? ordered_json(*a.one_time_prekey) : ordered_json(nullptr);
        if (a.envelope_id)
            e["envelope_id"] = *a.envelope_id;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<AcceptedX3dh> accepted_x3dh_from_json(const ordered_json& record) {
    return with_json_errors([&] {
        std::vector<AcceptedX3dh> out;
        auto it = record.find("accepted_x3dh");
        if (it == record.end())
            return out;
        for (const ordered_json& e : it->get_ref<const ordered_json::array_t&>()) {
            AcceptedX3dh a;
            a.base_key = e.at("base_key").get<std::string>();
            // at() makes this member mandatory even when no one-time prekey was used; null says so
            // explicitly.
            const ordered_json& otk = e.at("one_time_prekey");
            if (!otk.is_null())
                a.one_time_prekey = otk.get<std::string>();
            if (const auto id = e.find("envelope_id"); id != e.end())
                a.envelope_id = id->get<std::string>();
            out.push_back(std::move(a));
        }
        return out;
    });
}

// Empty lists add no member, so a peer without history or previous sessions gets the same record
// as from ratchet_state_to_json alone.
ordered_json peer_record_to_json(const std::string& peer, const RatchetState& state,
                                 const X3dhHistory& history, const PreviousSessions* previous) {
    ordered_json record = ratchet_state_to_json(state);
    // Added after the members every reader knows; written only when there is some.
    if (auto h = history.find(peer); h != history.end() && !h->second.empty())
        record["accepted_x3dh"] = accepted_x3dh_to_json(h->second);
    if (previous) {
        if (auto p = previous->find(peer); p != previous->end() && !p->second.empty()) {
            ordered_json states = ordered_json::array();
            for (const RatchetState& s : p->second)
                states.push_back(ratchet_state_to_json(s));
            record["previous_states"] = std::move(states);
        }
    }
    return record;
}

std::vector<RatchetState> previous_states_from_json(const ordered_json& record) {
    return with_json_errors([&] {
        std::vector<RatchetState> out;
        auto it = record.find("previous_states");
        if (it == record.end())
            return out;
        const auto& states = it->get_ref<const ordered_json::array_t&>();
        // Entries run oldest first, so any surplus is dropped from the front: two more than the
        // limit gives skip = 2. The comparison comes first because the unsigned subtraction would
        // wrap for a shorter list.
        const size_t skip = states.size() > MAX_PREVIOUS_SESSIONS_PER_PEER
                                ? states.size() - MAX_PREVIOUS_SESSIONS_PER_PEER
                                : 0;
        for (size_t i = skip; i < states.size(); ++i)
            out.push_back(ratchet_state_from_json(states[i]));
        return out;
    });
}

SessionStore::SessionStore(fs::path sessions_path, fs::path salt_path)
    : sessions_path_(std::move(sessions_path)), salt_path_(std::move(salt_path)) {}

SessionStore::~SessionStore() {
    clear_key();
}

// A moved-from optional still holds a value, an emptied vector. Without the resets the source
// would go on reporting itself as unlocked and as having a generation.
SessionStore::SessionStore(SessionStore&& other) noexcept
    : sessions_path_(std::move(other.sessions_path_)), salt_path_(std::move(other.salt_path_)),
      _key(std::move(other._key)), generation_(std::move(other.generation_)) {
    other._key.reset();
    other.generation_.reset();
}

// The old key is wiped before the assignment releases its buffer. The self-check is needed because
// clear_key would otherwise destroy the very key being moved.
SessionStore& SessionStore::operator=(SessionStore&& other) noexcept {
    if (this != &other) {
        clear_key();
        sessions_path_ = std::move(other.sessions_path_);
        salt_path_ = std::move(other.salt_path_);
        _key = std::move(other._key);
        other._key.reset();
        generation_ = std::move(other.generation_);
        other.generation_.reset();
    }
    return *this;
}

void SessionStore::set_key(Bytes key) {
    clear_key();
    _key = std::move(key);
}

// The wipe has to precede the reset, which frees the buffer and leaves no way to reach its bytes.
// Calling this while locked does nothing.
void SessionStore::clear_key() {
    if (_key) {
        secure_wipe(*_key);
        _key.reset();
    }
}

// When no salt file exists, the salt is random and lives only in this variable. The same value
// must reach both the derivation and unlock_with_key: asking salt_for_unlock twice would store a
// salt that does not belong to the key.
void SessionStore::unlock(std::string_view passphrase) {
    const Bytes salt = salt_for_unlock();
    auto [key, used_salt] = derive_vault_key(passphrase, salt);
    unlock_with_key(std::move(key), salt);
}

Bytes SessionStore::salt_for_unlock() const {
    return file_exists(salt_path_) ? read_salt(salt_path_) : random_bytes(KDF_SALT_BYTES);
}

void SessionStore::unlock_with_key(Bytes key, const Bytes& salt) {
    // The salt is written before the key is installed, so if the write throws, nothing can be
    // encrypted under a new key whose salt was not stored. An existing salt file is left alone and
    // the argument is then unused.
    if (!file_exists(salt_path_)) {
        write_file_atomic(salt_path_, salt);
    }
    set_key(std::move(key));
}

Bytes SessionStore::derive_subkey(std::string_view info, size_t length) const {
    if (!_key)
        throw Error("the session store is locked");
    return hkdf(*_key, {}, Bytes(info.begin(), info.end()), length);
}

void SessionStore::save(const SessionMap& sessions, const X3dhHistory& history,
                        const OutboxRecords* outbox, const PreviousSessions* previous) {
    if (!_key)
        return;
    // The loop follows `sessions`, so history or previous sessions of a peer without a current
    // session are not written.
    ordered_json inner = ordered_json::object();
    for (const auto& [peer, state] : sessions)
        inner[peer] = peer_record_to_json(peer, state, history, previous);
    std::string text = with_json_errors([&] { return inner.dump(); });
    Bytes plaintext(text.begin(), text.end());
    secure_wipe(text);
    WipeOnExit wipe_plaintext(plaintext);

    // The states are encrypted first because the outbox below is bound to the nonce this call
    // produces. Each save therefore has to encrypt the outbox again, even when its entries did not
    // change.
    const Bytes blob = aead_encrypt(*_key, plaintext);
    ordered_json outer = ordered_json::object();
    outer["version"] = SESSIONS_VERSION;
    outer["blob"] = b64(blob);
    if (outbox && !outbox->empty())
        outer["outbox"] = encrypt_json(*_key, outbox_to_json(*outbox), outbox_aad(blob));
    write_file_atomic(sessions_path_, outer.dump());
    // Set only after the write has returned: if it throws, generation_ keeps naming the earlier
    // blob.
    generation_ = blob_nonce(blob);
    // Lines written beside the previous blob no longer open: emptying the
    // journal only saves space, and a crash before it loses nothing.
    if (file_exists(journal_path())) [[maybe_unused]]
        int rc = ::truncate(journal_path().c_str(), 0);
}

LoadedOutbox SessionStore::load_outbox() const {
    LoadedOutbox out;
    if (!_key || !file_exists(sessions_path_))
        return out;
    try {
        const std::string text = read_file(sessions_path_);
        Bytes generation;
        out.records = with_json_errors([&] {
            const ordered_json outer = parse_bounded_json(text);
            if (!outer.is_object())
                throw Error("sessions file is not a JSON object");
            generation = blob_nonce(unb64(outer.at("blob").get_ref<const std::string&>()));
            return open_outbox(*_key, outer);
        });
        generation_ = generation;
        // The null maps limit the replay to outbox entries. A journal problem is rethrown here so
        // that it takes the same path as a member that does not open.
        if (auto problem = replay_journal(generation, nullptr, nullptr, &out.records))
            throw Error(*problem);
    } catch (const std::exception& e) {
        // The records may already be filled when the replay reports a problem. Clearing them means
        // the caller gets either a complete outbox or a reason, not a partial list.
        out.records.clear();
        out.error = e.what();
        std::cout << "[session_persist] saved outbox refused: " << e.what() << std::endl;
    }
    return out;
}

// Works in two stages: the outer JSON gives the blob, and the decrypted blob gives one record per
// peer. The journal is applied last, since its lines are changes made after that blob was written.
SessionMap SessionStore::load(X3dhHistory* history, PreviousSessions* previous) const {
    if (!_key || !file_exists(sessions_path_))
        return {};
    try {
        const std::string text = read_file(sessions_path_);
        Bytes blob;
        Bytes plaintext = with_json_errors([&] {
            const ordered_json outer = parse_bounded_json(text);
            blob = unb64(outer.at("blob").get_ref<const std::string&>());
            return aead_decrypt(*_key, blob);
        });
        WipeOnExit wipe_plaintext(plaintext);
        X3dhHistory accepted_here;
        // The replay is given a history map even when the caller wants none, so the journal is
        // processed in the same way in both cases.
        X3dhHistory* accepted_out = history ? history : &accepted_here;
        PreviousSessions previous_read;
        SessionMap sessions = with_json_errors([&] {
            const ordered_json inner = parse_bounded_json(as_text(plaintext));
            if (!inner.is_object())
                throw Error("saved sessions are not a JSON object");
            // Filled locally and handed over after the loop, so a bad record throws before the
            // caller's history is touched.
            SessionMap sessions;
            X3dhHistory accepted;
            for (const auto& [peer, record] : inner.items()) {
                sessions.emplace(peer, ratchet_state_from_json(record));
                if (auto a = accepted_x3dh_from_json(record); !a.empty())
                    accepted.emplace(peer, std::move(a));
                if (auto p = previous_states_from_json(record); !p.empty())
                    previous_read.emplace(peer, std::move(p));
            }
            *accepted_out = std::move(accepted);
            return sessions;
        });
        generation_ = blob_nonce(blob);
        // The returned problem concerns the outbox, so it is not used here; states applied before
        // the faulty line are kept. This must follow the parsing above, because the journal
        // updates those maps.
        replay_journal(*generation_, &sessions, accepted_out, nullptr, &previous_read);
        if (previous)
            *previous = std::move(previous_read);
        return sessions;
    } catch (const std::exception& e) {
        std::cout << "[session_persist] failed to load saved sessions, starting fresh: " << e.what()
                  << std::endl;
        // The key stays set, so is_unlocked() remains true. An empty map can thus mean a failed
        // load as well as a store without sessions.
        return {};
    }
}

fs::path SessionStore::_remember_path() const {
    return remember_path_for(sessions_path_);
}

void SessionStore::save_remember_me(std::string_view passphrase, const std::string& platform) {
    if (!file_exists(salt_path_))
        return;
    // The key is derived again from the stored salt, giving the same key as unlock with this
    // passphrase. It is a separate copy, wiped when the function ends.
    auto [key, salt] = derive_vault_key(passphrase, read_salt(salt_path_));
    WipeOnExit wipe_key(key);
    const Bytes wrapped = wrap_vault_key_with_platform_keystore(key, platform);
    write_file_atomic(_remember_path(), wrapped);
}

void SessionStore::save_remember_me_key(const std::string& platform) {
    if (!_key)
        return;
    write_file_atomic(_remember_path(), wrap_vault_key_with_platform_keystore(*_key, platform));
}

// A returned map shows only that a key was unwrapped: load turns its own failures into an empty
// map, so the optional has a value then too. Only nullopt tells the caller to fall back to a
// manual login.
std::optional<SessionMap> SessionStore::try_auto_unlock(const std::string& platform,
                                                        X3dhHistory* history,
                                                        PreviousSessions* previous) {
    const fs::path blob_path = _remember_path();
    if (!file_exists(blob_path) || !file_exists(sessions_path_))
        return std::nullopt;
    try {
        const std::string wrapped = read_file(blob_path);
        set_key(unwrap_vault_key_with_platform_keystore(Bytes(wrapped.begin(), wrapped.end()),
                                                        platform));
    } catch (const std::exception& e) {
        std::cout << "[session_persist] auto-unlock failed, falling back to manual login: "
                  << e.what() << std::endl;
        // The unwrapping throws before set_key runs, so a key held from earlier would survive
        // without this call.
        clear_key();
        return std::nullopt;
    }
    return load(history, previous);
}

// A file that is already gone is no error for fs::remove, so this can be called repeatedly. Any
// other failure throws, since the wrapped key may still be on disk and the caller must not take it
// as removed.
void SessionStore::clear_remember_me() {
    std::error_code ec;
    fs::remove(_remember_path(), ec);
    if (ec)
        throw Error("cannot remove " + _remember_path().string() + ": " + ec.message());
}

} // namespace vesparo
