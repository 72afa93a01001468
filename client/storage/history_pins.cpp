/*
 * Turns an identity pin into a fixed-size record, seals it under the row's associated data and
 * stores it by the peer's keyed hash; reading runs the same path backwards. write_pin goes through
 * seal_pin, which checks key lengths before encoding, and read_pin goes through open_pin, which
 * checks the size, authenticates, then parses. The same peer hash must serve as row key and
 * associated data, or the pin will not open.
 */
#include "history_pins.h"

#include <algorithm>

#include "history_entry.h"
#include "history_record.h"

namespace vesparo::history {

namespace {

// SIGNS_CALLS came later; pins written before it simply lack the flag.
enum PinFlag : uint8_t { VERIFIED = 0x01, HAS_PENDING = 0x02, SIGNS_CALLS = 0x04 };
// A flag missing from this mask makes decode() refuse the pin, so a new flag must be added here
// too.
constexpr uint8_t KNOWN_FLAGS = VERIFIED | HAS_PENDING | SIGNS_CALLS;
// Version, flags, the pinned keys, then the pending keys (zeros when there are none):
// every pin seals to the same size, so the file does not show which have a change.
constexpr size_t PIN_RECORD_BYTES = 2 + 4 * KEY_BYTES;

void put_keys(Bytes& out, const PeerIdentityKeys& k) {
    out.insert(out.end(), k.ed25519_public.begin(), k.ed25519_public.end());
    out.insert(out.end(), k.x25519_public.begin(), k.x25519_public.end());
}

// No bounds check here: decode() has already fixed the size. With 32-byte keys a record has 130
// bytes, the pinned pair at 2 to 65 and the pending pair at 66 to 129.
PeerIdentityKeys keys_at(const Bytes& plain, size_t offset) {
    const auto at = plain.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto mid = at + static_cast<std::ptrdiff_t>(KEY_BYTES);
    return {Bytes(at, mid), Bytes(mid, mid + static_cast<std::ptrdiff_t>(KEY_BYTES))};
}

Bytes encode(const IdentityPin& pin) {
    Bytes out;
    out.reserve(PIN_RECORD_BYTES);
    out.push_back(PIN_RECORD_VERSION);
    out.push_back(static_cast<uint8_t>((pin.verified ? VERIFIED : 0) |
                                       (pin.pending ? HAS_PENDING : 0) |
                                       (pin.signs_calls ? SIGNS_CALLS : 0)));
    put_keys(out, pin.keys);
    if (pin.pending)
        put_keys(out, *pin.pending);
    else
        out.resize(PIN_RECORD_BYTES, 0);
    return out;
}

IdentityPin decode(const Bytes& plain) {
    // The size comes first, so the reads of bytes 0 and 1 and the fixed offsets below stay in
    // range.
    if (plain.size() != PIN_RECORD_BYTES || plain[0] != PIN_RECORD_VERSION)
        throw HistoryError("identity pin has an unknown format");
    const uint8_t flags = plain[1];
    if ((flags & ~KNOWN_FLAGS) != 0)
        throw HistoryError("identity pin has unknown flags");
    IdentityPin pin;
    pin.verified = (flags & VERIFIED) != 0;
    pin.signs_calls = (flags & SIGNS_CALLS) != 0;
    pin.keys = keys_at(plain, 2);
    // Without the flag the pending area must be all zeros, as encode() leaves it.
    if (flags & HAS_PENDING)
        pin.pending = keys_at(plain, 2 + 2 * KEY_BYTES);
    else if (!std::all_of(plain.begin() + 2 + 2 * KEY_BYTES, plain.end(),
                          [](uint8_t b) { return b == 0; }))
        throw HistoryError("identity pin has stray bytes");
    return pin;
}

} // namespace

void validate_pin_keys(const PeerIdentityKeys& keys) {
    if (keys.ed25519_public.size() != KEY_BYTES || keys.x25519_public.size() != KEY_BYTES)
        throw HistoryError("identity keys must be 32 bytes each, got " +
                           std::to_string(keys.ed25519_public.size()) + " and " +
                           std::to_string(keys.x25519_public.size()));
}

Bytes seal_pin(const HistoryKeys& keys, const IdentityPin& pin, const IndexHash& peer_hash) {
    // put_keys() appends whatever length it gets, so a short key would shift all that follows it.
    validate_pin_keys(pin.keys);
    if (pin.pending)
        validate_pin_keys(*pin.pending);
    return keys.seal(encode(pin), pin_row_ad(peer_hash));
}

IdentityPin open_pin(const HistoryKeys& keys, const Bytes& sealed, const IndexHash& peer_hash) {
    if (sealed.size() != PIN_RECORD_BYTES + AEAD_MIN_BLOB_BYTES)
        throw HistoryError("identity pin has the wrong size (altered)");
    // A HistoryError from decode() passes through with its own reason; just the failed decryption
    // is renamed.
    try {
        return decode(keys.open(sealed, pin_row_ad(peer_hash)));
    } catch (const CryptoError&) {
        throw HistoryError("identity pin does not authenticate (altered or moved)");
    }
}

std::optional<IdentityPin> read_pin(SqliteDb& db, const HistoryKeys& keys,
                                    const IndexHash& peer_hash) {
    Statement st(db, "SELECT sealed_pin FROM identity_pins WHERE peer_hash = ?");
    st.bind(1, peer_hash);
    if (!st.step())
        return std::nullopt;
    // A damaged pin throws, so it is not mistaken for a peer without one.
    return open_pin(keys, st.blob(0), peer_hash);
}

void write_pin(SqliteDb& db, const HistoryKeys& keys, const IndexHash& peer_hash,
               const IdentityPin& pin) {
    Statement(db, "INSERT INTO identity_pins(peer_hash, sealed_pin) VALUES (?, ?) "
                  "ON CONFLICT(peer_hash) DO UPDATE SET sealed_pin = excluded.sealed_pin")
        .bind(1, peer_hash)
        .bind(2, seal_pin(keys, pin, peer_hash))
        .run();
}

bool delete_pin(SqliteDb& db, const IndexHash& peer_hash) {
    Statement(db, "DELETE FROM identity_pins WHERE peer_hash = ?").bind(1, peer_hash).run();
    // Must directly follow the DELETE, whose rows it counts.
    return db.changes() > 0;
}

} // namespace vesparo::history
