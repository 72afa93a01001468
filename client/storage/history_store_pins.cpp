// The identity pins of HistoryStore; rows and sealing live in history_pins.cpp.
#include "history_pins.h"
#include "history_store.h"

namespace vesparo {

using namespace history;

namespace {

IndexHash pin_hash(const HistoryKeys& keys, const std::string& peer) {
    if (peer.empty() || peer.size() > MAX_PEER_ID_BYTES)
        throw HistoryError("peer ID must have 1 to " + std::to_string(MAX_PEER_ID_BYTES) +
                           " bytes");
    return keys.peer_hash(peer);
}

} // namespace

std::optional<IdentityPin> HistoryStore::pin(const std::string& peer) const {
    return read_pin(*db_, *keys_, pin_hash(*keys_, peer));
}

PinResult HistoryStore::check_and_pin(const std::string& peer, const PeerIdentityKeys& keys) {
    validate_pin_keys(keys);
    const IndexHash hash = pin_hash(*keys_, peer);
    Transaction tx(*db_);
    std::optional<IdentityPin> pin = read_pin(*db_, *keys_, hash);
    PinResult result = PinResult::Changed;
    if (!pin) {
        pin = IdentityPin{keys, false, std::nullopt, false};
        result = PinResult::FirstSeen;
    } else if (pin->keys == keys) {
        if (!pin->pending)
            return PinResult::Same;
        pin->pending.reset();
        result = PinResult::Same;
    } else {
        if (pin->pending == keys && !pin->verified)
            return PinResult::Changed;
        pin->pending = keys;
        pin->verified = false;
    }
    write_pin(*db_, *keys_, hash, *pin);
    tx.commit();
    return result;
}

bool HistoryStore::accept_new_keys(const std::string& peer) {
    const IndexHash hash = pin_hash(*keys_, peer);
    Transaction tx(*db_);
    std::optional<IdentityPin> pin = read_pin(*db_, *keys_, hash);
    if (!pin || !pin->pending)
        return false;
    write_pin(*db_, *keys_, hash,
              IdentityPin{*pin->pending, false, std::nullopt, pin->signs_calls});
    tx.commit();
    return true;
}

bool HistoryStore::set_verified(const std::string& peer, bool verified) {
    const IndexHash hash = pin_hash(*keys_, peer);
    Transaction tx(*db_);
    std::optional<IdentityPin> pin = read_pin(*db_, *keys_, hash);
    if (!pin || (verified && pin->pending))
        return false;
    pin->verified = verified;
    write_pin(*db_, *keys_, hash, *pin);
    tx.commit();
    return true;
}

bool HistoryStore::verify_keys(const std::string& peer, const PeerIdentityKeys& compared) {
    const IndexHash hash = pin_hash(*keys_, peer);
    Transaction tx(*db_);
    std::optional<IdentityPin> pin = read_pin(*db_, *keys_, hash);
    if (!pin)
        return false;
    if (pin->pending) {
        if (*pin->pending != compared)
            return false;
        pin->keys = compared;
        pin->pending.reset();
    } else if (pin->keys != compared) {
        return false;
    }
    pin->verified = true;
    write_pin(*db_, *keys_, hash, *pin);
    tx.commit();
    return true;
}

bool HistoryStore::note_signed_calls(const std::string& peer) {
    const IndexHash hash = pin_hash(*keys_, peer);
    Transaction tx(*db_);
    std::optional<IdentityPin> pin = read_pin(*db_, *keys_, hash);
    if (!pin)
        return false;
    if (pin->signs_calls)
        return true;
    pin->signs_calls = true;
    write_pin(*db_, *keys_, hash, *pin);
    tx.commit();
    return true;
}

bool HistoryStore::verified(const std::string& peer) const {
    const auto p = pin(peer);
    return p && p->verified;
}

bool HistoryStore::forget_pin(const std::string& peer) {
    const IndexHash hash = pin_hash(*keys_, peer);
    Transaction tx(*db_);
    const bool existed = delete_pin(*db_, hash);
    tx.commit();
    return existed;
}

} // namespace vesparo
