/*
 * Converts history entries and peer IDs to sealed blobs and back. Sealing encodes the fields in a
 * fixed order, pads to whole blocks and encrypts with associated data naming the row; opening
 * undoes these steps in reverse and checks each before the next. A failed check on opening comes
 * back as a reason or an absent value, whereas validate_entry throws. The store's rules live in
 * validate_entry, which open_entry reuses on decoded bytes, while seal_entry leaves that call to
 * its caller.
 */
#include "history_record.h"

#include <algorithm>

#include <sodium.h>

namespace vesparo::history {

namespace {

// Big-endian, so put_be(out, 258, 2) appends 1 and 2. Bits above `bytes` are dropped; the limits
// in validate_entry keep ID and text lengths within their 2 and 4 bytes.
void put_be(Bytes& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes tagged(uint8_t tag, std::span<const uint8_t> body) {
    Bytes out;
    // The spare 8 bytes hold the seq that entry_row_ad() appends.
    out.reserve(1 + body.size() + 8);
    out.push_back(tag);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Allocated once at its final capacity, so no copy of the plaintext is left behind
// in freed memory.
Bytes pad(std::span<const uint8_t> plain) {
    // sodium_pad adds 1 to 64 bytes, a full block when the input already ends on one: 27 bytes
    // become 64, 64 become 128. One extra block is thus enough room.
    Bytes out(plain.size() + PAD_BLOCK_BYTES);
    std::copy(plain.begin(), plain.end(), out.begin());
    size_t padded = 0;
    if (sodium_pad(&padded, out.data(), plain.size(), PAD_BLOCK_BYTES, out.size()) != 0)
        throw HistoryError("cannot pad a history record");
    out.resize(padded);
    return out;
}

// False when the padding is malformed; `plain` then keeps its length.
bool unpad(Bytes& plain) {
    // pad() only ever makes whole blocks; this also keeps an empty buffer away
    // from libsodium, which must not see a null pointer.
    if (plain.empty() || plain.size() % PAD_BLOCK_BYTES != 0)
        return false;
    size_t unpadded = 0;
    if (sodium_unpad(&unpadded, plain.data(), plain.size(), PAD_BLOCK_BYTES) != 0)
        return false;
    plain.resize(unpadded);
    return true;
}

// Bounds-checked reads over a record; every read reports whether it fitted.
class Reader {
public:
    explicit Reader(const Bytes& b) : b_(b) {}
    // take() moves past the byte first, hence pos_ - 1; the comma makes a zero byte count as
    // success.
    bool u8(uint8_t& v) { return take(1) && (v = b_[pos_ - 1], true); }
    bool be(uint64_t& v, int bytes) {
        if (!take(static_cast<size_t>(bytes)))
            return false;
        v = 0;
        for (size_t i = pos_ - static_cast<size_t>(bytes); i < pos_; ++i)
            v = (v << 8) | b_[i];
        return true;
    }
    bool text(std::string& s, size_t n) {
        if (!take(n))
            return false;
        s.assign(reinterpret_cast<const char*>(b_.data()) + pos_ - n, n);
        return true;
    }
    bool at_end() const { return pos_ == b_.size(); }

private:
    bool take(size_t n) {
        // Compares with what is left, since pos_ + n could wrap for a huge n; pos_ never passes
        // the size, so the subtraction cannot.
        if (n > b_.size() - pos_)
            return false;
        pos_ += n;
        return true;
    }
    // A reference: the record must outlive the Reader.
    const Bytes& b_;
    size_t pos_ = 0;
};

Bytes encode(const HistoryEntry& e) {
    const std::string id = e.message_id.value_or("");
    Bytes out;
    // Reserved in full up front, so growing does not leave plaintext in freed memory. A 3-byte ID
    // and a 5-byte text make 19 + 3 + 5 = 27 bytes.
    out.reserve(RECORD_HEADER_BYTES + id.size() + e.text.size() + PAD_BLOCK_BYTES);
    out.push_back(RECORD_VERSION);
    out.push_back(static_cast<uint8_t>(e.direction));
    out.push_back(static_cast<uint8_t>(e.state));
    out.push_back(static_cast<uint8_t>(e.kind));
    out.push_back(static_cast<uint8_t>(e.note));
    put_be(out, static_cast<uint64_t>(e.time_ms), 8);
    put_be(out, id.size(), 2);
    out.insert(out.end(), id.begin(), id.end());
    put_be(out, e.text.size(), 4);
    out.insert(out.end(), e.text.begin(), e.text.end());
    return out;
}

// The entry in `plain`, or the reason it is not one. Enum values are only copied
// here; validate_entry decides whether they are known.
std::optional<HistoryEntry> decode(const Bytes& plain, std::string& error) {
    Reader r(plain);
    uint8_t version = 0, dir = 0, state = 0, kind = 0, note = 0;
    uint64_t time = 0, id_len = 0, text_len = 0;
    HistoryEntry e;
    std::string id;
    if (!r.u8(version) || version != RECORD_VERSION) {
        error = "unknown record version";
        return std::nullopt;
    }
    // Reads in the order encode() writes. Each length is checked against its limit before the text
    // is copied, and leftover bytes make the record malformed.
    if (!r.u8(dir) || !r.u8(state) || !r.u8(kind) || !r.u8(note) || !r.be(time, 8) ||
        !r.be(id_len, 2) || id_len > MAX_MESSAGE_ID_BYTES || !r.text(id, id_len) ||
        !r.be(text_len, 4) || text_len > MAX_TEXT_BYTES || !r.text(e.text, text_len) ||
        !r.at_end()) {
        error = "malformed record";
        return std::nullopt;
    }
    e.direction = static_cast<Direction>(dir);
    e.state = static_cast<StoredState>(state);
    e.kind = static_cast<EntryKind>(kind);
    e.note = static_cast<NoteType>(note);
    e.time_ms = static_cast<int64_t>(time);
    // Length 0 stands for no ID; validate_entry refuses an empty one, so the two cannot be
    // confused.
    if (id_len > 0)
        e.message_id = std::move(id);
    return e;
}

bool known(Direction d) {
    return d == Direction::In || d == Direction::Out;
}

// Anything but In is judged as Out here, so known() has to run first.
bool fits(Direction d, StoredState s) {
    if (d == Direction::In)
        return s == StoredState::Received;
    return s == StoredState::Pending || s == StoredState::Sent || s == StoredState::Failed;
}

bool known_note(NoteType n) {
    return n == NoteType::SessionEstablished || n == NoteType::Undecryptable ||
           n == NoteType::SafetyNumberChanged;
}

void check_kind(const HistoryEntry& e) {
    if (e.kind == EntryKind::Text && e.note != NoteType::None)
        throw HistoryError("a text entry carries no note type");
    if (e.kind == EntryKind::Note && !known_note(e.note))
        throw HistoryError("a note entry needs a known note type");
    // Reached by unknown kinds because the two tests above each match one known kind.
    if (e.kind != EntryKind::Text && e.kind != EntryKind::Note)
        throw HistoryError("unknown entry kind");
}

} // namespace

void validate_entry(const HistoryEntry& e) {
    if (e.peer.empty() || e.peer.size() > MAX_PEER_ID_BYTES)
        throw HistoryError("peer ID must have 1 to " + std::to_string(MAX_PEER_ID_BYTES) +
                           " bytes");
    if (e.text.size() > MAX_TEXT_BYTES)
        throw HistoryError("text longer than " + std::to_string(MAX_TEXT_BYTES) + " bytes");
    if (e.message_id && (e.message_id->empty() || e.message_id->size() > MAX_MESSAGE_ID_BYTES))
        throw HistoryError("message ID must have 1 to " + std::to_string(MAX_MESSAGE_ID_BYTES) +
                           " bytes");
    if (!known(e.direction))
        throw HistoryError("unknown direction");
    if (!fits(e.direction, e.state))
        throw HistoryError("delivery state does not fit the direction");
    check_kind(e);
}

// With the seq included, a record copied to another position of the same conversation fails to
// authenticate.
Bytes entry_row_ad(const IndexHash& peer_hash, int64_t seq) {
    Bytes ad = tagged('E', peer_hash);
    put_be(ad, static_cast<uint64_t>(seq), 8);
    return ad;
}

Bytes conversation_row_ad(const IndexHash& peer_hash) {
    return tagged('C', peer_hash);
}

Bytes key_check_ad(const Bytes& salt) {
    return tagged('K', salt);
}

Bytes pin_row_ad(const IndexHash& peer_hash) {
    return tagged('P', peer_hash);
}

Bytes seal_entry(const HistoryKeys& keys, const HistoryEntry& entry, const IndexHash& peer_hash,
                 int64_t seq) {
    Bytes record = encode(entry);
    // Both the unpadded and the padded plaintext get wiped, also when sealing throws.
    WipeOnExit wipe_record(record);
    Bytes plain = pad(record);
    WipeOnExit wipe(plain);
    return keys.seal(plain, entry_row_ad(peer_hash, seq));
}

OpenedEntry open_entry(const HistoryKeys& keys, const Bytes& sealed, const IndexHash& peer_hash,
                       int64_t seq) {
    // Checked before decrypting, which bounds the allocation: the largest padded record is (19 +
    // 128 + 262144) / 64 * 64 + 64 = 262336 bytes.
    if (sealed.size() > MAX_RECORD_BYTES + AEAD_MIN_BLOB_BYTES)
        return {std::nullopt, "sealed record too large"};
    Bytes plain;
    try {
        plain = keys.open(sealed, entry_row_ad(peer_hash, seq));
    } catch (const CryptoError&) {
        return {std::nullopt, "record does not authenticate (altered or moved)"};
    }
    WipeOnExit wipe(plain);
    if (!unpad(plain))
        return {std::nullopt, "bad record padding"};
    std::string error;
    auto entry = decode(plain, error);
    if (!entry)
        return {std::nullopt, error};
    entry->peer = "-"; // stands in for the caller's peer while checking the rest
    try {
        // decode() cast raw bytes to enums, so a direction of 3, say, is refused here.
        validate_entry(*entry);
    } catch (const HistoryError& e) {
        return {std::nullopt, e.what()};
    }
    // The result names no peer, as the record holds none; the seq comes from the row.
    entry->peer.clear();
    entry->seq = seq;
    return {std::move(entry), {}};
}

Bytes seal_peer(const HistoryKeys& keys, const std::string& peer, const IndexHash& peer_hash) {
    // IDs of 1 to 63 bytes all pad to 64, so their sealed sizes match.
    Bytes plain = pad({reinterpret_cast<const uint8_t*>(peer.data()), peer.size()});
    WipeOnExit wipe(plain);
    return keys.seal(plain, conversation_row_ad(peer_hash));
}

std::optional<std::string> open_peer(const HistoryKeys& keys, const Bytes& sealed,
                                     const IndexHash& peer_hash) {
    // Padding adds at most one block: a 256-byte ID becomes 320 bytes.
    if (sealed.size() > MAX_PEER_ID_BYTES + PAD_BLOCK_BYTES + AEAD_MIN_BLOB_BYTES)
        return std::nullopt;
    Bytes plain;
    try {
        plain = keys.open(sealed, conversation_row_ad(peer_hash));
    } catch (const CryptoError&) {
        return std::nullopt;
    }
    WipeOnExit wipe(plain);
    if (!unpad(plain) || plain.empty() || plain.size() > MAX_PEER_ID_BYTES)
        return std::nullopt;
    // The peer must also name this row, so a row cannot carry another's sealed peer.
    std::string peer(plain.begin(), plain.end());
    if (keys.peer_hash(peer) != peer_hash)
        return std::nullopt;
    return peer;
}

} // namespace vesparo::history
