#pragma once
// The texts of the user's own that the relay has not taken yet, as the session
// store keeps them: encrypted at rest with the store's key, in the same file as
// the ratchet states, so that a text and the state it advanced are written in
// one atomic step.
//
// Plaintext of the store file's "outbox" member:
//   {"version":1,"entries":[{"id":ID,"peer":PEER,"text":TEXT,"state":"pending"|"failed",
//     "reason":TEXT (failed only), "envelope":ENVELOPE (once encrypted),
//     "new_session":STATE RECORD (a first message: the session it opens),
//     "group_id":TEXT (one member's copy of a group text)}, ...]}
// oldest first. Members not listed here are ignored.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ratchet.h"

namespace vesparo {

inline constexpr int OUTBOX_VERSION = 1;

// The relay keeps at most 1000 envelopes per recipient (and 200 per sender) by
// default; a longer outbox could not be delivered before the peers read anyway,
// and every store rewrite carries all of it.
inline constexpr size_t MAX_OUTBOX_ENTRIES = 1000;
// A long text that still fits one relay frame (256 KiB by default) once it is
// encrypted and Base64-encoded.
inline constexpr size_t MAX_OUTBOX_TEXT_BYTES = 64 * 1024;
// Such a text as an envelope: Base64 grows it by a third, the header adds little.
inline constexpr size_t MAX_OUTBOX_ENVELOPE_BYTES = 96 * 1024;
// Relay user IDs are at most this long.
inline constexpr size_t MAX_OUTBOX_PEER_BYTES = 256;
// A group's ID as text (envelope header "group_id").
inline constexpr size_t MAX_OUTBOX_GROUP_ID_BYTES = 64;
// Relay refusals are one short sentence; a longer one is cut.
inline constexpr size_t MAX_OUTBOX_REASON_BYTES = 1024;
// Texts and envelopes together. The store is rewritten on the event loop's
// thread for every text: beyond a few MiB a rewrite would stall the windows.
inline constexpr size_t MAX_OUTBOX_BYTES = 8 * 1024 * 1024;
// The stored member that the limits above allow at most: JSON escapes can make
// a text six times longer, Base64 adds a third. Longer is refused unread.
inline constexpr size_t MAX_OUTBOX_MEMBER_CHARS =
    (6 * MAX_OUTBOX_BYTES + MAX_OUTBOX_ENTRIES * 16 * 1024) / 3 * 4;

enum class OutboxState { Pending, Failed };

struct OutboxRecord {
    std::string id; // 32 lower-case hex digits; the envelope ID once encrypted
    std::string peer;
    std::string text;
    // Empty for a one-to-one text; else the group whose text this is the peer's copy of.
    std::string group_id;
    OutboxState state = OutboxState::Pending;
    std::string reason; // Failed only
    // The envelope as it goes out (and goes out again after a restart); set
    // through set_envelope, which keeps envelope_bytes.
    std::optional<nlohmann::ordered_json> envelope;
    size_t envelope_bytes = 0;
    // A first message: the sending session it opens, kept here until the relay
    // has taken the message.
    std::optional<RatchetState> new_session;

    void set_envelope(nlohmann::ordered_json value);
    // Bytes this entry counts against MAX_OUTBOX_BYTES (text and envelope).
    size_t stored_bytes() const { return text.size() + envelope_bytes; }
    // Wipes the text; the ratchet state wipes itself.
    void wipe();
};
using OutboxRecords = std::vector<OutboxRecord>;

// True for 32 lower-case hex digits (what new_envelope_id makes).
bool is_outbox_id(const std::string& id);
// `reason` cut to MAX_OUTBOX_REASON_BYTES at a character boundary, control
// characters turned into spaces.
std::string clip_reason(const std::string& reason);
// What a new entry for `text` will count once it holds its envelope: the
// ciphertext in Base64 and room for the header.
size_t estimated_outbox_bytes(const std::string& text);
// Sum of stored_bytes over the entries.
size_t outbox_bytes(const OutboxRecords& records);

nlohmann::ordered_json outbox_to_json(const OutboxRecords& records);
// Strict: throws Error naming the entry and the problem for anything outside
// the layout above or its limits.
OutboxRecords outbox_from_json(const nlohmann::ordered_json& document);

} // namespace vesparo
