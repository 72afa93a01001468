/*
 * Gives end-to-end session tests a fixture, a recording inbox and a peer driven by hand. The
 * fixture starts one relay process per test and owns the sessions: signup and login build one,
 * hook an inbox to it before connecting, and return a reference that is good until close or
 * TearDown drops the session. The peer class works below the session layer, running the key
 * agreement and ratchet itself, so a test can open, build or spoil single envelopes. Two helpers
 * at the end go around the protocol and open the relay's SQLite file directly.
 */
#pragma once
// End-to-end fixture: the real relay over TLS, sessions signed up and logged in
// under a temporary HOME, inboxes that record the hooks, and a raw peer that
// speaks the wire protocol directly (to read envelopes exactly as they arrive
// or to send malformed ones).
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "keygen.h"
#include "session_test_support.h"
#include "ws_client.h"

namespace vesparo::test {

struct Inbox {
    struct Text {
        std::string peer;
        std::string text;
        bool mine;
        bool operator==(const Text&) const = default;
    };
    std::vector<Text> texts;
    std::vector<std::string> established;
    std::vector<std::string> errors;
    std::vector<std::string> undecryptable;
    // Keeps the sequence across hooks, which the separate vectors lose; "undecryptable:<peer>"
    // entries land here too, but errors and contact lists do not.
    std::vector<std::string> order; // "established:<peer>" / "message:<peer>"
    int contacts_lists = 0;

    // Leaves out the user's own texts and keeps arrival order and duplicates, so a text delivered
    // twice shows up twice.
    std::vector<std::string> received_texts() const {
        std::vector<std::string> out;
        for (const auto& t : texts) {
            if (!t.mine) {
                out.push_back(t.text);
            }
        }
        return out;
    }
};

// The hooks hold a reference to the inbox, so it must stay alive for as long as the session can
// still call them. Attaching again replaces the hooks set before.
inline void attach(GuiSession& s, Inbox& inbox) {
    s.on_message = [&inbox](const std::string& peer, const std::string& text, bool mine) {
        inbox.texts.push_back({peer, text, mine});
        inbox.order.push_back("message:" + peer);
    };
    s.on_session_established = [&inbox](const std::string& peer) {
        inbox.established.push_back(peer);
        inbox.order.push_back("established:" + peer);
    };
    s.on_error = [&inbox](const std::string& reason) { inbox.errors.push_back(reason); };
    s.on_undecryptable = [&inbox](const std::string& peer) {
        inbox.undecryptable.push_back(peer);
        inbox.order.push_back("undecryptable:" + peer);
    };
    s.on_contacts_list = [&inbox](const std::vector<UserSummary>&) { ++inbox.contacts_lists; };
}

// What a session's store holds, read with the passphrase the fixture uses.
inline SessionMap stored_sessions(const GuiSession& s) {
    // A second store on the same files sees what was saved, not what the session holds in memory.
    // The unlock works only for users whose passphrase is "pw-" plus their ID, as signup sets it.
    SessionStore store(s.store().sessions_path(), s.store().salt_path());
    store.unlock("pw-" + s.user_id);
    return store.load();
}

class E2eTest : public TempHomeTest {
protected:
    // The order matters: the relay's database goes under the temporary home, so the base runs
    // first, and SSL_CERT_FILE must name the relay's CA before a session opens its TLS link.
    void SetUp() override {
        TempHomeTest::SetUp();
        relay_ = std::make_unique<RelayProcess>(home / "relay.db");
        ::setenv("SSL_CERT_FILE", relay_->ca_file().c_str(), 1);
    }
    // Takes things down in reverse: sessions go while the relay still runs, and the relay goes
    // before the home that holds its database.
    void TearDown() override {
        sessions_.clear();
        // The condition is never true, so this is a plain 50 ms pause; close uses the same trick.
        wait_until([] { return false; }, 50ms); // listeners of closed links finish
        relay_.reset();
        TempHomeTest::TearDown();
    }

    GuiSessionOptions options() const {
        GuiSessionOptions o;
        o.relay_url = relay_->url();
        o.reply_timeout = reply_timeout;
        o.save_retry_delay = save_retry_delay;
        o.reconnect_first_delay = reconnect_first_delay;
        o.reconnect_max_delay = reconnect_max_delay;
        o.link_timings = link_timings;
        o.outbox = outbox_options;
        return o;
    }

    // Sign-up: new identity, vault, connect, register.
    GuiSession& signup(const std::string& id, Inbox* inbox = nullptr,
                       std::optional<size_t> one_time_keys = std::nullopt) {
        // The passphrase rule "pw-" plus ID is shared with login and stored_sessions; change it in
        // all of them together.
        auto s = std::make_unique<GuiSession>(id, false, options());
        auto registration = s->setup_new_identity("pw-" + id);
        // Keeps the first n one-time prekeys and drops the rest from the copy sent to the relay; 0
        // publishes none, so senders must start without one. n must not exceed the number
        // generated, or the erase range is invalid.
        if (one_time_keys) {
            auto& keys = registration["one_time_prekeys"];
            keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(*one_time_keys), keys.end());
        }
        // Hooks go in before connect, so that events raised while connecting are recorded too.
        if (inbox != nullptr) {
            attach(*s, *inbox);
        }
        run_task(s->connect());
        run_task(s->register_device(registration));
        // Only a session that connected and registered without throwing is kept. Moving the
        // pointer leaves the object where it is, so the returned reference is valid.
        sessions_.push_back(std::move(s));
        return *sessions_.back();
    }

    // Log-in on this computer: unlock, stored device ID, connect (the relay
    // challenges; the session answers).
    GuiSession& login(const std::string& id, Inbox* inbox = nullptr) {
        auto s = std::make_unique<GuiSession>(id, false, options());
        s->unlock_existing_identity("pw-" + id);
        s->device_id = s->load_device_id();
        if (inbox != nullptr) {
            attach(*s, *inbox);
        }
        run_task(s->connect());
        // Without a stored device ID the session registers again, with the public half rebuilt
        // from the unlocked keys; this goes over the link, so it has to follow connect.
        if (!s->device_id || s->device_id->empty()) {
            run_task(s->register_device(s->rebuild_public_registration()));
        }
        sessions_.push_back(std::move(s));
        return *sessions_.back();
    }

    // Drops a session (and its connection), as quitting the program does.
    void close(GuiSession& s) {
        wait_until([] { return false; }, 100ms); // let queued acks go out
        // Matches by address, not by user ID, so two sessions of one user can be told apart. The
        // caller's reference dangles from here on.
        std::erase_if(sessions_, [&](const auto& p) { return p.get() == &s; });
        wait_until([] { return false; }, 100ms); // let the relay see the close
    }

    // A request/reply round trip: everything sent before it has been handled by
    // the relay, and everything the relay sent before the reply has been read.
    void round_trip(GuiSession& s, Inbox& inbox) {
        // Taken before the request, so that lists which arrived earlier cannot end the wait. The
        // inbox must be the one attached to this session, or the count never moves.
        const int before = inbox.contacts_lists;
        run_task(s.list_contacts());
        ASSERT_TRUE(wait_until([&] { return inbox.contacts_lists > before; }));
        wait_until([] { return false; }, 20ms); // queued flushes
    }

    // When this returns the session has taken the text, but the relay may not have: it can still
    // sit in the outbox.
    void send(GuiSession& s, const std::string& peer, const std::string& text) {
        run_task(s.send_to_peer(peer, text));
    }

    // n is the total since the inbox was attached, not the number of new texts: after 3 texts,
    // wait for 4 to see one more. More than n also passes, so duplicates need a check of their
    // own.
    bool wait_for_texts(const Inbox& inbox, size_t n, std::chrono::milliseconds limit = 10s) {
        return wait_until([&] { return inbox.received_texts().size() >= n; }, limit);
    }

    // options() copies these timings, so a test must change them before it makes the session they
    // are meant for.
    std::chrono::milliseconds reply_timeout = 10s;
    std::chrono::milliseconds save_retry_delay = SAVE_RETRY_DELAY;
    std::chrono::milliseconds reconnect_first_delay = RECONNECT_FIRST_DELAY;
    std::chrono::milliseconds reconnect_max_delay = RECONNECT_MAX_DELAY;
    RelayClientOptions link_timings;
    OutboxOptions outbox_options;
    std::unique_ptr<RelayProcess> relay_;
    // Held by pointer so that references handed to tests survive when the vector grows.
    std::vector<std::unique_ptr<GuiSession>> sessions_;
};

// A client built from the relay client and the crypto core alone.
class RawPeer {
public:
    // The parameter has been moved from by the time the relay client is built, hence this->id. The
    // handlers capture this and are set before any connect, so no early message is missed.
    RawPeer(const std::string& url, std::string id)
        : id(std::move(id)), relay(url, this->id), device(bootstrap_new_device()) {
        relay.on("incoming_message")([this](const Json& m) -> QCoro::Task<> {
            envelopes.push_back(m.at("envelope"));
            co_return;
        });
        relay.on("registered")([this](const Json& m) -> QCoro::Task<> {
            device_id = read_registered(m);
            co_return;
        });
        relay.on("prekey_bundle")([this](const Json& m) -> QCoro::Task<> {
            bundles.push_back(read_prekey_bundle_message(m));
            co_return;
        });
    }

    void connect_and_register(std::optional<size_t> one_time_keys = std::nullopt) {
        run_task(relay.connect(false));
        // A copy is trimmed, so the device's own lists stay whole and accept can still pair public
        // and private keys by index.
        Json reg = device.public_registration;
        if (one_time_keys) {
            auto& keys = reg["one_time_prekeys"];
            keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(*one_time_keys), keys.end());
        }
        run_task(relay.register_device(reg));
        // The ID stays empty until the "registered" handler has run, and envelope_for needs it as
        // the sender's device. Throwing stops a test from going on without it.
        if (!wait_until([&] { return !device_id.empty(); })) {
            throw std::runtime_error("raw peer not registered");
        }
    }

    Bytes key(const char* name) const {
        return unb64(device.private_bundle.at(name).get<std::string>());
    }

    // X3DH as responder from a received prekey envelope; returns the session.
    RatchetState accept(const Json& envelope) const {
        const EnvelopeHeader h = read_envelope_header(envelope.at("header").get<std::string>());
        std::optional<Bytes> one_time;
        // The header names the one-time prekey by its public half; the private half sits at the
        // same index of the parallel list. With no match the key is left out, the root differs
        // from the sender's, and decryption fails later, not here. Nothing is used up, so the same
        // envelope can be accepted again.
        if (h.x3dh_init->one_time_prekey_used) {
            const auto& pubs = device.private_bundle.at("one_time_prekeys_public");
            for (size_t i = 0; i < pubs.size(); ++i) {
                if (pubs[i] == *h.x3dh_init->one_time_prekey_used) {
                    one_time = unb64(
                        device.private_bundle.at("one_time_prekeys_private")[i].get<std::string>());
                }
            }
        }
        const Bytes root = x3dh_respond(
            key("identity_x25519_private"), key("signed_prekey_private"), one_time,
            unb64(h.x3dh_init->sender_identity_pub), unb64(h.x3dh_init->x3dh_ephemeral_pub));
        // The sender's ratchet started towards the signed prekey, so that pair must be the
        // receiver's first ratchet key.
        return init_ratchet_receiver(root, key("signed_prekey_private"),
                                     key("signed_prekey_public"));
    }

    // Decrypting moves the ratchet on, so the caller must keep using the same state object for the
    // envelopes that follow.
    static std::string open(RatchetState& state, const Json& envelope) {
        const EnvelopeHeader h = read_envelope_header(envelope.at("header").get<std::string>());
        const Bytes plain = decrypt_message(state, h.ratchet_header,
                                            unb64(envelope.at("ciphertext").get<std::string>()));
        return std::string(plain.begin(), plain.end());
    }

    // Fetches `peer`'s bundle and makes a sending session and its x3dh_init.
    std::pair<RatchetState, X3dhInit> initiate(const std::string& peer) {
        // Counting first makes the wait end on a new bundle, not on one left from an earlier
        // fetch.
        const size_t before = bundles.size();
        run_task(relay.fetch_prekey_bundle(peer));
        if (!wait_until([&] { return bundles.size() > before; })) {
            throw std::runtime_error("no bundle");
        }
        return initiate_with(bundles.back());
    }

    // A new ephemeral key on a bundle fetched before (its one-time prekey again).
    std::pair<RatchetState, X3dhInit> initiate_with(const PrekeyBundle& b) {
        auto [eph_priv, eph_pub] = generate_x25519_keypair();
        // Both sides must agree on whether a one-time prekey enters the root; the init below
        // repeats the bundle's value, empty or not, so the receiver can do the same.
        std::optional<Bytes> otk;
        if (b.has_one_time_prekey()) {
            otk = unb64(*b.one_time_prekey);
        }
        const Bytes root = x3dh_initiate(key("identity_x25519_private"), eph_priv,
                                         unb64(b.identity_pubkey), unb64(b.signed_prekey), otk);
        X3dhInit init{b64(eph_pub), b64(x25519_public_from_private(key("identity_x25519_private"))),
                      b.one_time_prekey, b.device_id};
        return {init_ratchet_sender(root, unb64(b.signed_prekey)), init};
    }

    // Encrypts `text`; `corrupt` flips one ciphertext bit after encryption.
    Json envelope_for(const std::string& peer, RatchetState& state, const std::string& text,
                      const std::optional<X3dhInit>& init, bool corrupt = false) {
        auto [header, ct] = encrypt_message(state, Bytes(text.begin(), text.end()));
        // The state has already advanced, so later messages keep their proper numbers and only
        // this one is damaged.
        if (corrupt) {
            ct.back() ^= 1;
        }
        OutgoingEnvelope out{id, peer, device_id, b64(ct), Json(header), init, std::nullopt};
        return make_envelope(out);
    }

    void send(const Json& envelope) { run_task(relay.send_envelope(envelope)); }

    // Must stay declared above relay: members are built in this order, and relay's constructor
    // reads it.
    const std::string id;
    RelayClient relay;
    DeviceBootstrap device;
    std::string device_id;
    std::vector<Json> envelopes;
    std::vector<PrekeyBundle> bundles;
};

// Overwrites a user's stored signed-prekey signature in the relay's database,
// as a relay under someone else's control could.
// Envelopes the relay still holds for `user_id` (not yet acked).
inline int queued_for(const fs::path& db, const std::string& user_id) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open relay database");
    }
    // The relay process may hold a lock on the file, so wait up to 2 seconds instead of failing at
    // once.
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM envelopes WHERE recipient_id = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, user_id.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    // COUNT(*) gives a row even when nothing is queued, so 0 is a real answer and -1 marks a
    // failed query. The throw waits until the statement and the database are closed.
    const int n = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(h);
    if (n < 0) {
        throw std::runtime_error("cannot count queued envelopes");
    }
    return n;
}

inline void tamper_signature(const fs::path& db, const std::string& user_id,
                             const std::string& signature_b64) {
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK) {
        throw std::runtime_error("cannot open relay database");
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "UPDATE users SET signed_prekey_sig = ? WHERE user_id = ?", -1, &st,
                       nullptr);
    sqlite3_bind_text(st, 1, signature_b64.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, user_id.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    // Must be read before the close. An unknown user ID still ends in SQLITE_DONE but changes 0
    // rows, so the row count is what catches it.
    const int changed = sqlite3_changes(h);
    sqlite3_finalize(st);
    sqlite3_close(h);
    if (rc != SQLITE_DONE || changed != 1) {
        throw std::runtime_error("cannot change the stored signature");
    }
}

} // namespace vesparo::test
