// The receiving side of GuiSession's conversation flow: taking incoming
// envelopes apart, refusing replayed first messages, and storing before acking.
#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "detached.h"
#include "session.h"
#include "sodium_wrapper.h"
#include "ws_client.h"

namespace vesparo {

namespace {

// The prekey message's ratchet key belongs to a chain this session already
// knows: it is a copy of a message handled before, not a new session.
bool from_known_chain(const RatchetState& state, const Json& ratchet_header) {
    Bytes pub;
    try {
        pub = unb64(ratchet_header.at("dh_pub").get<std::string>());
    } catch (const std::exception&) {
        return false;
    }
    if (state.dh_remote_pub && *state.dh_remote_pub == pub) {
        return true;
    }
    return std::any_of(state.skipped_keys.begin(), state.skipped_keys.end(),
                       [&](const SkippedKey& k) { return k.dh_pub == pub; });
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
    try {
        return unb64(ratchet_header.at("dh_pub").get<std::string>()) == *state.dh_remote_pub;
    } catch (const std::exception&) {
        return false;
    }
}

// The same, on the current session or one of the peer's previous ones.
bool received_before(const RatchetState& current, const PreviousSessions& previous,
                     const std::string& peer, const Json& ratchet_header) {
    if (already_received(current, ratchet_header)) {
        return true;
    }
    const auto kept = previous.find(peer);
    return kept != previous.end() &&
           std::any_of(kept->second.begin(), kept->second.end(),
                       [&](const RatchetState& s) { return already_received(s, ratchet_header); });
}

std::string canonical_b64(const std::string& text) {
    return b64(unb64(text));
}

// Whether any peer's accepted first message used this base key or prekey.
bool seen_before(const X3dhHistory& history, const std::string& base_key,
                 const std::optional<std::string>& one_time_prekey) {
    for (const auto& [peer, accepted] : history) {
        for (const AcceptedX3dh& a : accepted) {
            if (a.base_key == base_key ||
                (one_time_prekey && a.one_time_prekey == one_time_prekey)) {
                return true;
            }
        }
    }
    return false;
}

// A first message whose base key was accepted before, from any peer.
bool is_replay(const X3dhHistory& history, const X3dhInit& init) {
    try {
        return seen_before(history, canonical_b64(init.x3dh_ephemeral_pub), std::nullopt);
    } catch (const Error&) {
        return false; // not Base64: fails on its own later
    }
}

// The first message accepted from this peer under this very envelope ID: its
// sender wrote it again (after a crash or a lost link), the relay had already
// handed it out.
bool sent_twice(const std::vector<AcceptedX3dh>& accepted, const X3dhInit& init,
                const std::string& envelope_id) {
    try {
        const std::string base_key = canonical_b64(init.x3dh_ephemeral_pub);
        return std::any_of(accepted.begin(), accepted.end(), [&](const AcceptedX3dh& a) {
            return a.base_key == base_key && a.envelope_id == envelope_id;
        });
    } catch (const Error&) {
        return false;
    }
}

} // namespace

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

Bytes GuiSession::open_with_new_session(const std::string& peer, const EnvelopeHeader& header,
                                        const Bytes& ciphertext, const std::string& envelope_id,
                                        Bytes& binding) {
    const X3dhInit& init = *header.x3dh_init;
    const std::string base_key = canonical_b64(init.x3dh_ephemeral_pub);
    std::optional<std::string> one_time;
    if (init.one_time_prekey_used && !init.one_time_prekey_used->empty()) {
        one_time = canonical_b64(*init.one_time_prekey_used);
    }
    // A first message is accepted once: a copy must not replace a live session,
    // and a one-time prekey opens one session only.
    if (seen_before(x3dh_history_, base_key, one_time)) {
        throw Error("first message with a base key or one-time prekey used before");
    }
    RatchetState fresh = _bootstrap_receiver_session(
        init.sender_identity_pub, init.x3dh_ephemeral_pub, init.one_time_prekey_used);
    // Kept only when its first message decrypts.
    Bytes plaintext = decrypt_message(fresh, header.ratchet_header, ciphertext, &binding);
    // Both ends may have started a session at once: one choice for both.
    place_their_session(user_id, peer, sessions, previous_sessions_, std::move(fresh));
    std::vector<AcceptedX3dh>& accepted = x3dh_history_[peer];
    accepted.push_back(AcceptedX3dh{base_key, one_time, envelope_id});
    if (accepted.size() > MAX_ACCEPTED_X3DH_PER_PEER) {
        accepted.erase(accepted.begin());
    }
    return plaintext;
}

std::optional<Bytes> GuiSession::open_with_previous_session(const std::string& peer,
                                                            const EnvelopeHeader& header,
                                                            const Bytes& ciphertext,
                                                            Bytes& binding) {
    auto plaintext = open_with_previous(peer, sessions, previous_sessions_, header.ratchet_header,
                                        ciphertext, &binding);
    if (plaintext) {
        outbox_.changed_peers.insert(peer);
    }
    return plaintext;
}

GuiSession::Received GuiSession::open_envelope(const Envelope& envelope) {
    const EnvelopeHeader header = read_envelope_header(envelope.header);
    Bytes binding;
    WipeOnExit wipe_binding(binding);
    Received r = open_envelope(envelope, header, binding);
    if (r.outcome == Outcome::Text && header.group) {
        r.group_id = header.group->group_id;
        try {
            r.group_bound =
                !binding.empty() &&
                header_binding_matches(binding, "group_id", r.group_id, unb64(header.group->tag));
        } catch (const Error&) {
            r.group_bound = false; // a tag that is not Base64 binds nothing
        }
    }
    return r;
}

GuiSession::Received GuiSession::open_envelope(const Envelope& envelope,
                                               const EnvelopeHeader& header, Bytes& binding) {
    const std::string& peer = envelope.sender_id;
    const Bytes ciphertext = unb64(envelope.ciphertext);
    const bool prekey = envelope.is_prekey_message && header.x3dh_init.has_value();
    Received r{envelope.envelope_id, peer, Outcome::Text, {}};

    Bytes plaintext;
    auto it = sessions.find(peer);
    if (it == sessions.end()) {
        if (!prekey) {
            auto answered = open_with_first_sent(peer, header, ciphertext, &binding);
            if (!answered) {
                throw Error("no session and not a first message");
            }
            plaintext = std::move(*answered);
        } else {
            plaintext =
                open_with_new_session(peer, header, ciphertext, envelope.envelope_id, binding);
            r.new_session = true;
            r.safety_changed = check_sender_keys(peer, *header.x3dh_init);
        }
    } else {
        try {
            plaintext = decrypt_message(it->second, header.ratchet_header, ciphertext, &binding);
        } catch (const Error&) {
            if (auto earlier = open_with_previous_session(peer, header, ciphertext, binding)) {
                r.text.assign(earlier->begin(), earlier->end());
                secure_wipe(*earlier);
                return r;
            }
            if (prekey && is_replay(x3dh_history_, *header.x3dh_init)) {
                if (sent_twice(x3dh_history_[peer], *header.x3dh_init, envelope.envelope_id)) {
                    r.outcome = Outcome::Copy;
                    return r;
                }
                throw Error("copy of a first message accepted before");
            }
            if (received_before(it->second, previous_sessions_, peer, header.ratchet_header)) {
                r.outcome = Outcome::Copy;
                return r;
            }
            // The peer started over (new identity or lost session), or started
            // one at the same time as we did: its prekey message opens a fresh
            // session (place_their_session picks the one that sends). A copy of a
            // message from a chain we know is not that.
            if (!prekey) {
                auto answered = open_with_first_sent(peer, header, ciphertext, &binding);
                if (!answered) {
                    throw;
                }
                plaintext = std::move(*answered);
                r.text.assign(plaintext.begin(), plaintext.end());
                secure_wipe(plaintext);
                return r;
            }
            if (from_known_chain(it->second, header.ratchet_header)) {
                throw;
            }
            plaintext =
                open_with_new_session(peer, header, ciphertext, envelope.envelope_id, binding);
            r.new_session = true;
            r.safety_changed = check_sender_keys(peer, *header.x3dh_init);
        }
    }
    r.text.assign(plaintext.begin(), plaintext.end());
    secure_wipe(plaintext);
    return r;
}

QCoro::Task<> GuiSession::_handle_incoming_envelope(Envelope envelope) {
    if (is_pending(envelope.envelope_id)) {
        co_return; // delivered again before its ack: it is handled already
    }
    if (envelope.is_prekey_message) {
        keys_or_throw(); // left for a later delivery, once an identity is unlocked
    }
    Received r;
    try {
        r = open_envelope(envelope);
    } catch (const std::exception& e) {
        // Never decryptable, whatever is retried: acked so that it is not
        // handed out again.
        std::cout << "[session] undecryptable message from " << envelope.sender_id
                  << " dropped: " << e.what() << std::endl;
        r = Received{envelope.envelope_id, envelope.sender_id, Outcome::Undecryptable, {}};
    }
    received_.push_back(std::move(r));
    schedule_flush();
}

bool GuiSession::is_pending(const std::string& envelope_id) const {
    return std::any_of(received_.begin(), received_.end(),
                       [&](const Received& r) { return r.envelope_id == envelope_id; });
}

} // namespace vesparo
