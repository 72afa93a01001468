#pragma once
// The headless client's "history": the stored texts of one conversation, read
// on this computer without the relay.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history_entry.h"

namespace vesparo {
class GuiSession;
class HistoryStore;
} // namespace vesparo

namespace vesparo::cli {

// Pages read at most to find `limit` texts among notes: notes are rare.
inline constexpr size_t MAX_HISTORY_PAGES = 20;

// The newest `limit` texts (notes left out) of the conversation, oldest first;
// `damaged` counts the rows that did not open.
std::vector<HistoryEntry> latest_texts(const HistoryStore& history, const std::string& peer,
                                       size_t limit, size_t& damaged);

// {"dir":"in"|"out","peer":…,"text":…,"time":ms,"state":…}
nlohmann::ordered_json history_line(const HistoryEntry& entry);

// Prints the lines for a session whose identity is unlocked; returns the exit code.
int print_history(const GuiSession& session, const std::string& peer, size_t limit);

// Unlocks the identity stored on this computer (no relay) and prints the
// lines. Throws SignInError (no vault, wrong passphrase); wipes `passphrase`.
int show_history(const std::string& user_id, std::string passphrase, const std::string& peer,
                 size_t limit);

} // namespace vesparo::cli
