#pragma once
// How the session keeps its conversation history: the key, the file and the
// entries it writes. The history holds a text once it is shown (never twice:
// received texts are keyed by their envelope ID, the user's own by their
// outbox ID, both stable across restarts).
#include <filesystem>
#include <optional>
#include <string>

#include "delivery.h"
#include "history_entry.h"
#include "sodium_wrapper.h"

namespace vesparo {

class SessionStore;

// HKDF info of the history secret, derived from the session store's key.
inline constexpr const char* HISTORY_KEY_INFO = "vesparo history v1 key";
// One history per signed-in user, beside the session store: "<stem>_history.db".
inline constexpr const char* HISTORY_FILE_SUFFIX = "_history.db";
// A failed history write of received texts holds their display and ack, and is
// tried again with the store's back-off this many times; after that the texts
// are shown and acked without it (the relay would otherwise keep them forever).
inline constexpr int HISTORY_RETRY_LIMIT = 3;

std::filesystem::path history_path_for(const std::filesystem::path& data_dir,
                                       const std::string& user_id);

// The history secret of an unlocked store; the caller wipes it.
Bytes history_secret(const SessionStore& store);

int64_t now_ms();

StoredState stored_state(DeliveryState state);

// Nothing when the entry could not be stored (a peer ID or text over the
// history's limits): it is then left out rather than failing its batch.
std::optional<HistoryEntry> received_text_entry(const std::string& peer, const std::string& text,
                                                const std::string& envelope_id);
std::optional<HistoryEntry> outgoing_text_entry(const std::string& peer, const std::string& text,
                                                const std::string& outbox_id);
// A note about the envelope `envelope_id`; its message ID is derived from the
// envelope's, so a delivery of the same envelope again adds no second note.
std::optional<HistoryEntry> note_entry(const std::string& peer, NoteType note,
                                       const std::string& envelope_id);
// The note that the peer's safety number changed, with its words as the text.
std::optional<HistoryEntry> safety_note_entry(const std::string& peer,
                                              const std::string& message_id);

} // namespace vesparo
