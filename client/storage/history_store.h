#pragma once
// The encrypted conversation history of one signed-in user: one SQLite file.
//
// What the file shows without the secret: how many conversations there are, how
// many rows each holds and their order (an integer sequence shared by all
// conversations), the padded size of each row, and per conversation the plain
// read position and unread count. Peer IDs, texts, times, message IDs,
// directions, states and kinds are sealed with XChaCha20-Poly1305; rows are
// found by keyed BLAKE2b hashes, and each sealed value is bound to its row, so
// rows cannot be altered, swapped or moved to another conversation unnoticed.
// Deleting rows or rolling back the whole file cannot be detected.
//
// Identity pins (one per peer, found by the peer's keyed hash) hold the peer's
// identity keys, any changed keys awaiting acceptance and the verified mark, all
// sealed and bound to the row; the file shows only how many peers have a pin.
//
// One object per thread; several processes may share the file (SQLite locks).
// Disk and SQLite failures after opening raise StoreError (a vesparo::Error).
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "history_entry.h"
#include "identity_pin.h"

namespace vesparo {

class SqliteDb;
namespace history {
class HistoryKeys;
}

class HistoryStore {
public:
    // Creates the file on first use. Throws HistoryKeyError when `secret` is not the
    // one the file was made with, HistoryError when the file is not a history.
    HistoryStore(const std::filesystem::path& path, std::span<const uint8_t> secret);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Stores the entry durably before returning its seq. Returns nothing when the
    // conversation already holds an entry with the same message ID (a text is
    // never stored twice). Throws HistoryError for an entry over the limits of
    // history_limits.h, an unknown enum value, a state that does not fit the
    // direction, or a note type on a text (none on a note).
    std::optional<int64_t> append(const HistoryEntry& entry);
    // The same for up to MAX_APPEND_BATCH entries in one transaction (one disk
    // sync); all entries are checked before any is written.
    std::vector<std::optional<int64_t>> append_all(std::span<const HistoryEntry> entries);

    // Sets the delivery state of the entry with this message ID; false when the
    // conversation has none. Throws HistoryError when that row is damaged or the
    // state does not fit its direction.
    bool update_state(const std::string& peer, const std::string& message_id, StoredState state);

    // Up to `limit` (clamped to 1..MAX_PAGE_ENTRIES) entries older than
    // `before_seq` (newest when absent), returned oldest first. Damaged rows are
    // reported and skipped but count towards the limit, so cursors never stall.
    HistoryPage page(const std::string& peer, std::optional<int64_t> before_seq,
                     size_t limit) const;
    HistoryPage latest(const std::string& peer, size_t limit) const;

    ConversationList conversations() const;
    // Removes every entry of the conversation; false when there was none. The
    // peer's identity pin stays: deleting a conversation must not make the next
    // keys the peer presents look first seen. forget_pin removes it on purpose.
    bool delete_conversation(const std::string& peer);

    // Received texts after the read position count as unread; notes and sent
    // texts never do. The position only moves forward and stops at the newest entry.
    // Returns the unread count afterwards.
    int64_t mark_read(const std::string& peer, int64_t up_to_seq);
    int64_t unread_count(const std::string& peer) const;

    // Identity pins. Every call throws HistoryError for a peer ID outside 1 to
    // MAX_PEER_ID_BYTES bytes, keys that are not 32 bytes, or a pin row that was
    // altered or moved (never re-pinned silently: forget_pin is the way out).
    std::optional<IdentityPin> pin(const std::string& peer) const;
    // Pins the keys when the peer has no pin. Other keys than the pinned ones are
    // kept as pending and clear the verified mark; the pinned keys themselves drop
    // any pending keys (the change was not the peer's lasting one) but not the
    // cleared mark.
    PinResult check_and_pin(const std::string& peer, const PeerIdentityKeys& keys);
    PinResult check_and_pin(const std::string& peer, const Bytes& ed25519_public,
                            const Bytes& x25519_public) {
        return check_and_pin(peer, PeerIdentityKeys{ed25519_public, x25519_public});
    }
    // Makes the pending keys the pin (unverified); false when none are pending.
    bool accept_new_keys(const std::string& peer);
    // False (and nothing changed) when the peer has no pin, or when marking it
    // verified while other keys are pending: those must be accepted or dropped first.
    bool set_verified(const std::string& peer, bool verified);
    // Marks verified the keys the user compared: the pin, or the pending keys,
    // which then become the pin. False (and nothing changed) when `compared` is
    // neither, e.g. the keys changed again while the user was comparing.
    bool verify_keys(const std::string& peer, const PeerIdentityKeys& compared);
    bool verified(const std::string& peer) const;
    // Marks the pin: the peer signs its calls (IdentityPin::signs_calls); the
    // mark stays through accept_new_keys and goes only with forget_pin. False
    // (and nothing changed) when the peer has no pin.
    bool note_signed_calls(const std::string& peer);
    // Removes the pin, so the next keys are first seen; false when there was none.
    bool forget_pin(const std::string& peer);

private:
    std::unique_ptr<SqliteDb> db_;
    std::unique_ptr<history::HistoryKeys> keys_;
};

} // namespace vesparo
