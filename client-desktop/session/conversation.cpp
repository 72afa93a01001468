// The conversation flow of GuiSession: starting sessions, sending texts, and
// taking incoming envelopes apart.
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "detached.h"
#include "session.h"
#include "sodium_wrapper.h"
#include "ws_client.h"

namespace vesparo {

namespace {

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The prekey message's ratchet key belongs to a chain this session already
// knows: it is a copy of a message handled before, not a new session.
bool from_known_chain(const RatchetState& state, const Json& ratchet_header) {
    const auto dh = ratchet_header.find("dh_pub");
    if (dh == ratchet_header.end() || !dh->is_string()) {
        return false;
    }
    Bytes pub;
    try {
        pub = unb64(dh->get<std::string>());
    } catch (const Error&) {
        return false;
    }
    if (state.dh_remote_pub && *state.dh_remote_pub == pub) {
        return true;
    }
    for (const auto& skipped : state.skipped_keys) {
        if (skipped.dh_pub == pub) {
            return true;
        }
    }
    return false;
}

// A message on the session's current receiving chain that the chain has
// already moved past: it was decrypted and stored before, and only its ack was
// lost (a skipped message would have decrypted from the cache).
bool already_received(const RatchetState& state, const Json& ratchet_header) {
    const auto n = ratchet_header.find("n");
    if (n == ratchet_header.end() || !n->is_number_unsigned() ||
        n->get<uint64_t>() >= state.recv_count || !state.dh_remote_pub) {
        return false;
    }
    const auto dh = ratchet_header.find("dh_pub");
    try {
        return dh != ratchet_header.end() && dh->is_string() &&
               unb64(dh->get<std::string>()) == *state.dh_remote_pub;
    } catch (const Error&) {
        return false;
    }
}

} // namespace

// ---- sending ----

QCoro::Task<PrekeyBundle> GuiSession::_fetch_bundle(std::string peer) {
    RelayClient& relay_client = relay_or_throw();
    auto wait = make_wait<PrekeyBundle>();
    // A wait already stored for this peer is replaced, not completed: its
    // waiter fails at its own time-out.
    _bundle_futures[peer] = wait;
    try {
        co_await relay_client.fetch_prekey_bundle(peer);
    } catch (...) {
        if (auto it = _bundle_futures.find(peer);
            it != _bundle_futures.end() && it->second == wait) {
            _bundle_futures.erase(it);
        }
        throw;
    }
    co_return co_await OneShot<PrekeyBundle>::wait(wait, options_.reply_timeout);
}

QCoro::Task<GuiSession::PreparedSession>
GuiSession::prepare_sending_session(const std::string& peer) {
    keys_or_throw();
    const PrekeyBundle bundle = co_await _fetch_bundle(peer);

    const Bytes signed_prekey = unb64(bundle.signed_prekey);
    if (!verify(unb64(bundle.identity_ed25519_pubkey), signed_prekey,
                unb64(bundle.signed_prekey_sig))) {
        throw Error("SECURITY: signed prekey signature invalid for " + peer + " -- possible MITM");
    }
    const nlohmann::ordered_json& keys = keys_or_throw();
    Bytes identity_priv = unb64(keys.at("identity_x25519_private").get<std::string>());
    WipeOnExit wipe_identity(identity_priv);
    auto [ephemeral_priv, ephemeral_pub] = generate_x25519_keypair();
    WipeOnExit wipe_ephemeral(ephemeral_priv);
    std::optional<Bytes> one_time;
    if (bundle.has_one_time_prekey()) {
        one_time = unb64(*bundle.one_time_prekey);
    }
    Bytes root = x3dh_initiate(identity_priv, ephemeral_priv, unb64(bundle.identity_pubkey),
                               signed_prekey, one_time);
    WipeOnExit wipe_root(root);

    PreparedSession prepared{init_ratchet_sender(root, signed_prekey),
                             X3dhInit{b64(ephemeral_pub), my_identity_x25519_pub_b64(),
                                      bundle.one_time_prekey, bundle.device_id}};
    co_return prepared;
}

QCoro::Task<X3dhInit> GuiSession::start_session(std::string peer) {
    PreparedSession prepared = co_await prepare_sending_session(peer);
    sessions[peer] = std::move(prepared.state);
    save_sessions();
    co_return prepared.init;
}

Json GuiSession::build_envelope(const std::string& peer, RatchetState& state,
                                const std::string& text, const std::optional<X3dhInit>& x3dh_init) {
    auto [ratchet_header, ciphertext] = encrypt_message(state, text_bytes(text));
    OutgoingEnvelope out;
    out.sender_id = user_id;
    out.recipient_id = peer;
    out.sender_device_id = device_id.value_or("");
    out.ciphertext = b64(ciphertext);
    out.ratchet_header = Json(ratchet_header);
    out.x3dh_init = x3dh_init;
    return make_envelope(out);
}

QCoro::Task<> GuiSession::send_message(std::string peer, std::string text,
                                       std::optional<X3dhInit> x3dh_init) {
    auto it = sessions.find(peer);
    if (it == sessions.end()) {
        throw Error("no session with " + peer);
    }
    RelayClient& relay_client = relay_or_throw();
    const Json envelope = build_envelope(peer, it->second, text, x3dh_init);
    co_await relay_client.send_envelope(envelope);
    save_sessions();
}

QCoro::Task<> GuiSession::send_first_message(const std::string& peer, const std::string& text) {
    // Overlapping sends to this peer wait on this set-up instead of fetching a
    // second bundle.
    auto setup = make_wait<bool>();
    session_setups_[peer] = setup;
    struct Release {
        GuiSession* self;
        std::string peer;
        std::shared_ptr<OneShot<bool>> setup;
        ~Release() {
            if (auto it = self->session_setups_.find(peer);
                it != self->session_setups_.end() && it->second == setup) {
                self->session_setups_.erase(it);
            }
            setup->complete(true);
        }
    } release{this, peer, setup};

    PreparedSession prepared = co_await prepare_sending_session(peer);
    RelayClient& relay_client = relay_or_throw();
    const Json envelope = build_envelope(peer, prepared.state, text, prepared.init);
    // The session is kept only once the relay has its first message: a kept
    // session whose x3dh_init never left would make every later text
    // undecryptable for the peer.
    co_await relay_client.send_envelope(envelope);
    sessions[peer] = std::move(prepared.state);
    save_sessions();
}

QCoro::Task<> GuiSession::send_to_peer(std::string peer, std::string text) {
    keys_or_throw();
    relay_or_throw();
    // Each round either sends or waits for another send's set-up to end; a
    // set-up that failed leaves no session, and this send then makes its own.
    constexpr int MAX_ROUNDS = 4;
    for (int round = 0;; ++round) {
        if (sessions.find(peer) != sessions.end()) {
            co_await send_message(peer, text);
            break;
        }
        auto setup = session_setups_.find(peer);
        if (setup == session_setups_.end() || round + 1 >= MAX_ROUNDS) {
            co_await send_first_message(peer, text);
            break;
        }
        auto pending = setup->second;
        co_await OneShot<bool>::wait(pending, std::chrono::milliseconds(-1));
    }
    if (on_message) {
        on_message(peer, text, true);
    }
}

// ---- receiving ----

RatchetState
GuiSession::_bootstrap_receiver_session(const std::string& sender_identity_pub_b64,
                                        const std::string& sender_ephemeral_pub_b64,
                                        const std::optional<std::string>& one_time_prekey_used) {
    const nlohmann::ordered_json& keys = keys_or_throw();
    Bytes identity_priv = unb64(keys.at("identity_x25519_private").get<std::string>());
    WipeOnExit wipe_identity(identity_priv);
    Bytes signed_priv = unb64(keys.at("signed_prekey_private").get<std::string>());
    WipeOnExit wipe_signed(signed_priv);
    const Bytes signed_pub = unb64(keys.at("signed_prekey_public").get<std::string>());

    std::optional<Bytes> one_time_priv;
    if (one_time_prekey_used && !one_time_prekey_used->empty()) {
        const auto pubs = keys.find("one_time_prekeys_public");
        const auto privs = keys.find("one_time_prekeys_private");
        if (pubs != keys.end() && privs != keys.end() && pubs->is_array() && privs->is_array()) {
            const size_t n = std::min(pubs->size(), privs->size());
            for (size_t i = 0; i < n; ++i) {
                if ((*pubs)[i].is_string() &&
                    (*pubs)[i].get<std::string>() == *one_time_prekey_used) {
                    one_time_priv = unb64((*privs)[i].get<std::string>());
                    break;
                }
            }
        }
    }
    Bytes root = x3dh_respond(identity_priv, signed_priv, one_time_priv,
                              unb64(sender_identity_pub_b64), unb64(sender_ephemeral_pub_b64));
    WipeOnExit wipe_root(root);
    if (one_time_priv) {
        secure_wipe(*one_time_priv);
    }
    return init_ratchet_receiver(root, signed_priv, signed_pub);
}

QCoro::Task<> GuiSession::_handle_incoming_envelope(Envelope envelope) {
    const std::string peer = envelope.sender_id;
    const EnvelopeHeader header = read_envelope_header(envelope.header);
    const Bytes ciphertext = unb64(envelope.ciphertext);
    const bool prekey = envelope.is_prekey_message && header.x3dh_init.has_value();

    auto bootstrap = [&] {
        const X3dhInit& init = *header.x3dh_init;
        return _bootstrap_receiver_session(init.sender_identity_pub, init.x3dh_ephemeral_pub,
                                           init.one_time_prekey_used);
    };

    Bytes plaintext;
    bool new_session = false;
    auto it = sessions.find(peer);
    if (it == sessions.end()) {
        if (!prekey) {
            co_return; // nothing to decrypt it with; the relay keeps it
        }
        // Kept only when its first message decrypts: a session that cannot
        // read its own first message would fail every later one too.
        RatchetState fresh = bootstrap();
        plaintext = decrypt_message(fresh, header.ratchet_header, ciphertext);
        sessions[peer] = std::move(fresh);
        new_session = true;
    } else {
        std::exception_ptr failure;
        try {
            plaintext = decrypt_message(it->second, header.ratchet_header, ciphertext);
        } catch (const Error&) {
            failure = std::current_exception();
        }
        if (failure) {
            if (already_received(it->second, header.ratchet_header)) {
                // Acked now so the relay stops handing it out again.
                std::cout << "[session] dropping a copy of an already received message from "
                          << peer << std::endl;
                co_await relay_or_throw().ack(envelope.envelope_id);
                co_return;
            }
            // The peer started over (new identity or lost session): its prekey
            // message opens a fresh session that replaces ours. A copy of a
            // message from a chain we know is not that.
            if (!prekey || from_known_chain(it->second, header.ratchet_header)) {
                std::rethrow_exception(failure);
            }
            RatchetState fresh = bootstrap();
            try {
                plaintext = decrypt_message(fresh, header.ratchet_header, ciphertext);
            } catch (const Error&) {
                std::rethrow_exception(failure);
            }
            it->second = std::move(fresh);
            new_session = true;
        }
    }
    received_.push_back(Received{envelope.envelope_id, peer,
                                 std::string(plaintext.begin(), plaintext.end()), new_session});
    secure_wipe(plaintext);
    schedule_flush();
}

void GuiSession::schedule_flush() {
    if (flush_scheduled_) {
        return;
    }
    flush_scheduled_ = true;
    // Runs once the envelopes that are already waiting have been decrypted, so
    // a backlog costs one store rewrite instead of one per envelope.
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive = alive_] {
        if (*alive) {
            run_detached(flush_received(), "storing received messages");
        }
    });
}

QCoro::Task<> GuiSession::flush_received() {
    flush_scheduled_ = false;
    std::vector<Received> batch;
    batch.swap(received_);
    if (batch.empty()) {
        co_return;
    }
    // An ack tells the relay to delete the envelope: store first.
    save_sessions();
    std::string ack_failure;
    for (const Received& r : batch) {
        try {
            co_await relay_or_throw().ack(r.envelope_id);
        } catch (const std::exception& e) {
            ack_failure = e.what();
            break;
        }
    }
    for (Received& r : batch) {
        try {
            if (r.new_session && on_session_established) {
                on_session_established(r.peer);
            }
            if (!is_valid_utf8(r.text)) {
                throw Error("message from " + r.peer + " is not valid UTF-8");
            }
            if (on_message) {
                on_message(r.peer, r.text, false);
            } else {
                early_messages_.push_back(EarlyMessage{r.peer, std::move(r.text)});
            }
        } catch (const std::exception& e) {
            std::cout << "[session] incoming message from " << r.peer
                      << " could not be delivered: " << e.what() << std::endl;
        }
        secure_wipe(r.text);
    }
    if (!ack_failure.empty()) {
        throw Error("ack failed: " + ack_failure);
    }
}

} // namespace vesparo
