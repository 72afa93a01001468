/*
 * Builds the history entries for texts and notes, and supplies the file path, the derived secret
 * and the delivery-state mapping that go with them. Texts in both directions share one builder,
 * while notes have their own and get an ID made from the envelope's. Both builders end in the same
 * limit check, so an entry that breaks a limit comes back as nullopt. Nothing is written to disk
 * here; the caller gets the entry by value.
 */
#include "session_history.h"

#include <chrono>

#include "history_limits.h"
#include "safe_filename.h"
#include "safety_numbers.h"
#include "session_persist.h"

namespace vesparo {

namespace {

// Sizes are counted in bytes and a size equal to its limit still fits. An empty text passes, as
// does a missing message ID, but an ID that is present must not be empty.
bool fits_history(const HistoryEntry& e) {
    return !e.peer.empty() && e.peer.size() <= history::MAX_PEER_ID_BYTES &&
           e.text.size() <= history::MAX_TEXT_BYTES &&
           (!e.message_id ||
            (!e.message_id->empty() && e.message_id->size() <= history::MAX_MESSAGE_ID_BYTES));
}

std::optional<HistoryEntry> checked(HistoryEntry e) {
    if (!fits_history(e)) {
        return std::nullopt;
    }
    return e;
}

// The prefix keeps IDs apart when one envelope gives rise to several entries: for envelope "e1", a
// received text is keyed "e1", a session note "session:e1" and an undecryptable note
// "undecryptable:e1".
const char* note_prefix(NoteType note) {
    switch (note) {
    case NoteType::SessionEstablished:
        return "session:";
    case NoteType::Undecryptable:
        return "undecryptable:";
    case NoteType::SafetyNumberChanged:
        return "safety:";
    case NoteType::None:
        break;
    }
    return "note:";
}

} // namespace

std::filesystem::path history_path_for(const std::filesystem::path& data_dir,
                                       const std::string& user_id) {
    return data_dir / (_safe_filename(user_id) + HISTORY_FILE_SUFFIX);
}

Bytes history_secret(const SessionStore& store) {
    return store.derive_subkey(HISTORY_KEY_INFO, history::SECRET_BYTES);
}

// Wall-clock time since the epoch, so a clock adjustment can make a later entry carry an earlier
// time.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

StoredState stored_state(DeliveryState state) {
    switch (state) {
    case DeliveryState::Sent:
        return StoredState::Sent;
    case DeliveryState::Failed:
        return StoredState::Failed;
    case DeliveryState::Pending:
        break;
    }
    return StoredState::Pending;
}

namespace {

std::optional<HistoryEntry> text_entry(const std::string& peer, const std::string& text,
                                       Direction direction, const std::string& message_id) {
    HistoryEntry e;
    e.peer = peer;
    e.direction = direction;
    e.text = text;
    e.time_ms = now_ms();
    // Only the user's own texts go through delivery, so they start as Pending; a received one is
    // final at once.
    e.state = direction == Direction::In ? StoredState::Received : StoredState::Pending;
    // The ID is set even when the string is empty, and checked() then rejects the entry.
    e.message_id = message_id;
    return checked(std::move(e));
}

} // namespace

std::optional<HistoryEntry> received_text_entry(const std::string& peer, const std::string& text,
                                                const std::string& envelope_id) {
    return text_entry(peer, text, Direction::In, envelope_id);
}

std::optional<HistoryEntry> outgoing_text_entry(const std::string& peer, const std::string& text,
                                                const std::string& outbox_id) {
    return text_entry(peer, text, Direction::Out, outbox_id);
}

std::optional<HistoryEntry> note_entry(const std::string& peer, NoteType note,
                                       const std::string& envelope_id) {
    HistoryEntry e;
    e.peer = peer;
    e.direction = Direction::In;
    e.state = StoredState::Received;
    e.kind = EntryKind::Note;
    e.note = note;
    e.time_ms = now_ms();
    const std::string id = note_prefix(note) + envelope_id;
    // An envelope ID near the limit leaves no room for the prefix: the note
    // is then kept without one (a second delivery may add it again).
    if (id.size() <= history::MAX_MESSAGE_ID_BYTES) {
        e.message_id = id;
    }
    return checked(std::move(e));
}

std::optional<HistoryEntry> safety_note_entry(const std::string& peer,
                                              const std::string& message_id) {
    auto e = note_entry(peer, NoteType::SafetyNumberChanged, message_id);
    if (e) {
        e->text = safety_number_changed_note(peer);
    }
    return e;
}

} // namespace vesparo
