// The sending side of GuiSession's conversation flow: starting sessions and
// encrypting texts (the outbox decides when; outbox_*.cpp).
#include "session.h"
#include "sodium_wrapper.h"
#include "ws_client.h"

namespace vesparo {

namespace {

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

} // namespace

// ---- sending ----

QCoro::Task<PrekeyBundle> GuiSession::_fetch_bundle(std::string peer) {
    // Comes first so that a missing link throws before a wait is stored.
    RelayClient& relay_client = relay_or_throw();
    auto wait = make_wait<PrekeyBundle>();
    // A wait already stored for this peer is replaced, not completed: its
    // waiter fails at its own time-out.
    _bundle_futures[peer] = wait;
    // The wait is already in the map at this point, so even a very quick reply finds it.
    try {
        co_await relay_client.fetch_prekey_bundle(peer);
    } catch (...) {
        // Another fetch for the same peer may have replaced the entry while this one was
        // suspended. Comparing the waits keeps the newer one in place.
        if (auto it = _bundle_futures.find(peer);
            it != _bundle_futures.end() && it->second == wait) {
            _bundle_futures.erase(it);
        }
        throw;
    }
    co_return co_await OneShot<PrekeyBundle>::wait(wait, options_.reply_timeout);
}

// Leaves the stored sessions untouched, so a failure at any step costs nothing there. The peer is
// a reference and must outlive the whole coroutine; start_session keeps it in its own frame.
QCoro::Task<GuiSession::PreparedSession>
GuiSession::prepare_sending_session(const std::string& peer) {
    // Called only for its exception: without local keys no request goes out.
    keys_or_throw();
    const PrekeyBundle bundle = co_await _fetch_bundle(peer);

    const Bytes signed_prekey = unb64(bundle.signed_prekey);
    // The prekey must be proven to belong to the identity key before any secret is derived from
    // it.
    if (!verify(unb64(bundle.identity_ed25519_pubkey), signed_prekey,
                unb64(bundle.signed_prekey_sig))) {
        throw Error("SECURITY: signed prekey signature invalid for " + peer + " -- possible MITM");
    }
    check_bundle_keys(bundle, peer);
    // Looked up again after the wait instead of holding a reference across it.
    const nlohmann::ordered_json& keys = keys_or_throw();
    Bytes identity_priv = unb64(keys.at("identity_x25519_private").get<std::string>());
    WipeOnExit wipe_identity(identity_priv);
    auto [ephemeral_priv, ephemeral_pub] = generate_x25519_keypair();
    WipeOnExit wipe_ephemeral(ephemeral_priv);
    // Stays empty when the bundle has no one-time prekey. The init message carries the same
    // choice, because the peer must use the same inputs to reach the same root.
    std::optional<Bytes> one_time;
    if (bundle.has_one_time_prekey()) {
        one_time = unb64(*bundle.one_time_prekey);
    }
    Bytes root = x3dh_initiate(identity_priv, ephemeral_priv, unb64(bundle.identity_pubkey),
                               signed_prekey, one_time);
    WipeOnExit wipe_root(root);

    X3dhInit init{b64(ephemeral_pub), my_identity_x25519_pub_b64(), bundle.one_time_prekey,
                  bundle.device_id};
    init.sender_identity_ed25519_pub = my_identity_ed25519_pub_b64();
    // The peer's signed prekey serves as its first ratchet key.
    PreparedSession prepared{init_ratchet_sender(root, signed_prekey), std::move(init)};
    co_return prepared;
}

QCoro::Task<X3dhInit> GuiSession::start_session(std::string peer) {
    // Awaited before sessions is searched, so the iterator below is not held across a suspension
    // and a failed set-up keeps the old session.
    PreparedSession prepared = co_await prepare_sending_session(peer);
    if (auto old = sessions.find(peer); old != sessions.end()) {
        // Texts the peer already sent on it still decrypt.
        keep_previous(previous_sessions_[peer], std::move(old->second));
    }
    sessions[peer] = std::move(prepared.state);
    save_sessions();
    co_return prepared.init;
}

// Encrypting advances the ratchet in the caller's state, so the caller has to save the sessions
// afterwards.
Json GuiSession::build_envelope(const std::string& envelope_id, const std::string& peer,
                                RatchetState& state, const std::string& text,
                                const std::optional<X3dhInit>& x3dh_init,
                                const std::string& group_id) {
    Bytes binding;
    WipeOnExit wipe_binding(binding);
    // The binding is requested only for group texts; a one-to-one text passes null and leaves it
    // empty.
    auto [ratchet_header, ciphertext] =
        encrypt_message(state, text_bytes(text), group_id.empty() ? nullptr : &binding);
    OutgoingEnvelope out;
    out.sender_id = user_id;
    out.recipient_id = peer;
    out.sender_device_id = device_id.value_or("");
    out.ciphertext = b64(ciphertext);
    out.ratchet_header = Json(ratchet_header);
    out.x3dh_init = x3dh_init;
    if (!group_id.empty()) {
        // The tag is computed from this message's binding and the group ID, which ties the ID to
        // this one ciphertext.
        out.group = HeaderGroup{group_id, b64(header_binding_tag(binding, "group_id", group_id))};
    }
    return make_envelope(out, envelope_id);
}

QCoro::Task<> GuiSession::send_message(std::string peer, std::string text,
                                       std::optional<X3dhInit> x3dh_init) {
    auto it = sessions.find(peer);
    if (it == sessions.end()) {
        throw Error("no session with " + peer);
    }
    // Fetched before encrypting, so a missing link does not use up a ratchet step.
    RelayClient& relay_client = relay_or_throw();
    // The iterator is last used here, before the wait, during which the map may change.
    const Json envelope = build_envelope(new_envelope_id(), peer, it->second, text, x3dh_init);
    co_await relay_client.send_envelope(envelope);
    save_sessions_or_retry();
}

} // namespace vesparo
