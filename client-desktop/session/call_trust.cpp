// Signed call set-up, session side: signing our descriptions with the identity
// key and judging the peer's against its pinned key.
#include <iostream>

#include "call_signature.h"
#include "history_store.h"
#include "session.h"

namespace vesparo {

namespace {

// Keys of a bundle, or absent when either is not 32 bytes of Base64.
std::optional<PeerIdentityKeys> bundle_keys(const PrekeyBundle& bundle) {
    // Text that does not decode is treated like a key of the wrong length.
    try {
        PeerIdentityKeys keys{unb64(bundle.identity_ed25519_pubkey), unb64(bundle.identity_pubkey)};
        if (keys.ed25519_public.size() == KEY_BYTES && keys.x25519_public.size() == KEY_BYTES)
            return keys;
    } catch (const CryptoError&) {
    }
    return std::nullopt;
}

} // namespace

std::string GuiSession::sign_call(const std::string& to_user, const std::string& type,
                                  const std::string& sdp) const {
    // Throws when no keys are loaded. The decoded seed is wiped on leaving, also when signing
    // throws.
    Bytes seed = unb64(keys_or_throw().at("identity_ed25519_private").get<std::string>());
    WipeOnExit wipe(seed);
    return sign_call_description(seed, user_id, to_user, type, sdp);
}

// Turns a missing link, a time-out or malformed keys into "no keys". The name is taken by value
// because the coroutine can outlive the caller's string.
QCoro::Task<std::optional<PeerIdentityKeys>> GuiSession::fetch_call_keys(std::string peer) {
    try {
        co_return bundle_keys(co_await _fetch_bundle(peer));
    } catch (const std::exception& e) {
        std::cout << "[calling] no identity keys for " << peer << ": " << e.what() << std::endl;
        co_return std::nullopt;
    }
}

// Answers from the stored pin or the in-memory table and asks the relay only for an unknown peer
// when need_key is set. Without a known key the result is a default CallPeerTrust.
QCoro::Task<CallPeerTrust> GuiSession::call_peer_trust(std::string peer, bool need_key) {
    // This copy lives in the coroutine frame, so it can still be checked after the session is
    // destroyed during a wait.
    const auto alive = std::weak_ptr<bool>(alive_);
    // Reads session members, so after a wait it may run only once alive has been checked.
    auto known = [&]() -> std::optional<CallPeerTrust> {
        if (history_) {
            const std::optional<IdentityPin> pin = history_->pin(peer);
            if (pin)
                return CallPeerTrust{pin->keys.ed25519_public, pin->signs_calls};
        } else if (const auto it = call_trust_in_memory_.find(peer);
                   it != call_trust_in_memory_.end()) {
            return it->second;
        }
        return std::nullopt;
    };
    if (auto trust = known(); trust || !need_key)
        co_return trust.value_or(CallPeerTrust{});
    const std::optional<PeerIdentityKeys> keys = co_await fetch_call_keys(peer);
    if (alive.expired() || !keys)
        co_return CallPeerTrust{};
    if (history_) {
        history_->check_and_pin(peer, *keys); // first seen only: a pin is never replaced
    } else if (call_trust_in_memory_.size() < MAX_CALL_PEERS_IN_MEMORY) {
        // emplace leaves an existing entry alone: if another check added the peer during the wait,
        // its key and signs_calls flag stay.
        call_trust_in_memory_.emplace(peer, CallPeerTrust{keys->ed25519_public, false});
    } else {
        co_return CallPeerTrust{keys->ed25519_public, false}; // judged, not remembered
    }
    // Read back instead of using the fetched keys, so a key remembered earlier wins over the one
    // that has just arrived.
    co_return known().value_or(CallPeerTrust{});
}

// A peer that did not fit into the in-memory table has no entry, and nothing is noted for it.
void GuiSession::note_signed_calls(const std::string& peer) {
    if (history_)
        history_->note_signed_calls(peer);
    else if (const auto it = call_trust_in_memory_.find(peer); it != call_trust_in_memory_.end())
        it->second.signs_calls = true;
}

QCoro::Task<CallTrust> GuiSession::check_call(std::string from_user, std::string expected_type,
                                              CallDescriptionPayload payload) {
    const auto alive = std::weak_ptr<bool>(alive_);
    try {
        // Only a signed payload asks for a key, so an unsigned call from an unknown peer causes no
        // relay request.
        const CallPeerTrust peer = co_await call_peer_trust(from_user, payload.sig.has_value());
        // Checked before user_id and the other members are used again.
        if (alive.expired())
            co_return CallTrust::Refused;
        const CallTrust trust =
            judge_call_description(peer, from_user, user_id, expected_type, payload);
        // Written only the first time. If that write throws, the handler below refuses the call
        // although its signature was verified.
        if (trust == CallTrust::Verified && !peer.signs_calls)
            note_signed_calls(from_user);
        co_return trust;
    } catch (const std::exception& e) {
        // A damaged pin or a failed write: nothing to judge the call by.
        std::cout << "[calling] cannot check a call from " << from_user << ": " << e.what()
                  << std::endl;
        co_return CallTrust::Refused;
    }
}

} // namespace vesparo
