#pragma once
// What the history keeps per conversation, and what its reads return.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace vesparo {

class HistoryError : public Error {
public:
    using Error::Error;
};

// The secret does not open this database (or its header was altered).
class HistoryKeyError : public HistoryError {
public:
    using HistoryError::HistoryError;
};

// Stored values are part of the file format: never renumber.
enum class Direction : uint8_t { In = 1, Out = 2 };
enum class StoredState : uint8_t { Pending = 1, Sent = 2, Failed = 3, Received = 4 };
enum class EntryKind : uint8_t { Text = 1, Note = 2 };
enum class NoteType : uint8_t {
    None = 0, // every Text entry
    SessionEstablished = 1,
    Undecryptable = 2,
    SafetyNumberChanged = 3,
};

struct HistoryEntry {
    std::string peer;
    Direction direction = Direction::In;
    std::string text;
    int64_t time_ms = 0; // unix time in milliseconds
    // In entries are Received; Out entries are Pending, Sent or Failed.
    StoredState state = StoredState::Received;
    EntryKind kind = EntryKind::Text;
    NoteType note = NoteType::None; // set exactly when kind is Note
    // Envelope ID (received) or outgoing ID (sent); unique per conversation.
    std::optional<std::string> message_id;
    // Position in the history, set by the store; later entries have larger values.
    int64_t seq = 0;

    bool operator==(const HistoryEntry&) const = default;
};

// A stored row that failed authentication or parsing; it is left out of the result.
struct DamagedRow {
    int64_t seq = 0;
    std::string reason;
};

struct HistoryPage {
    // Oldest first, ready to show top to bottom.
    std::vector<HistoryEntry> entries;
    std::vector<DamagedRow> damaged;
    // Pass as before_seq for the next older page; absent once the start is reached.
    std::optional<int64_t> older;
};

struct ConversationSummary {
    std::string peer;
    int64_t last_seq = 0;
    int64_t unread = 0;
};

struct ConversationList {
    // Most recent activity first.
    std::vector<ConversationSummary> conversations;
    // Conversation rows whose sealed peer ID did not open; they are left out.
    size_t damaged = 0;
};

} // namespace vesparo
