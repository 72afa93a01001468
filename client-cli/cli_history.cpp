/*
 * Pages backwards through the stored history until it has enough texts, then prints them oldest
 * first as JSON lines. show_history unlocks the session and hands it to print_history, which
 * prints what could be read and reports the number of damaged rows on standard error without
 * changing the exit code.
 */
#include "cli_history.h"

#include <deque>
#include <iostream>

#include "cli_local.h"
#include "cli_output.h"
#include "history_store.h"
#include "session.h"

namespace vesparo::cli {

namespace {

const char* state_name(StoredState state) {
    switch (state) {
    case StoredState::Pending:
        return "pending";
    case StoredState::Sent:
        return "sent";
    case StoredState::Failed:
        return "failed";
    case StoredState::Received:
        break;
    }
    return "received";
}

} // namespace

std::vector<HistoryEntry> latest_texts(const HistoryStore& history, const std::string& peer,
                                       size_t limit, size_t& damaged) {
    std::deque<HistoryEntry> texts;
    std::optional<int64_t> before;
    // Notes use up room on a page, so one page can fall short: with a limit of 3 and a newest page
    // of text, note, text, a second page is read for the third text. A limit of 0 reads nothing.
    for (size_t pages = 0; pages < MAX_HISTORY_PAGES && texts.size() < limit; ++pages) {
        HistoryPage page = history.page(peer, before, limit);
        damaged += page.damaged.size();
        // Walking from the newest entry and pushing to the front keeps the page's own order in the
        // result.
        for (auto it = page.entries.rbegin(); it != page.entries.rend() && texts.size() < limit;
             ++it) {
            if (it->kind == EntryKind::Text) {
                texts.push_front(std::move(*it));
            }
        }
        if (!page.older) {
            break;
        }
        before = page.older;
    }
    return {std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end())};
}

nlohmann::ordered_json history_line(const HistoryEntry& entry) {
    return {{"dir", entry.direction == Direction::Out ? "out" : "in"},
            {"peer", entry.peer},
            {"text", entry.text},
            {"time", entry.time_ms},
            {"state", state_name(entry.state)}};
}

int print_history(const GuiSession& session, const std::string& peer, size_t limit) {
    const HistoryStore* history = session.history();
    if (history == nullptr) {
        std::cerr << "vesparo-cli: the history cannot be read: "
                  << session.history_problem().value_or("it is not open") << std::endl;
        return 1;
    }
    size_t damaged = 0;
    // The call runs once, before the first pass of the loop, so `damaged` is complete by the time
    // it is tested below.
    for (const HistoryEntry& e : latest_texts(*history, peer, limit, damaged)) {
        print_json(history_line(e));
    }
    if (damaged > 0) {
        std::cerr << "vesparo-cli: " << damaged << " damaged history entries were left out"
                  << std::endl;
    }
    return 0;
}

int show_history(const std::string& user_id, std::string passphrase, const std::string& peer,
                 size_t limit) {
    // The temporary session lives until the end of this full expression, so it outlasts
    // print_history.
    return print_history(*open_local_session(user_id, std::move(passphrase)), peer, limit);
}

} // namespace vesparo::cli
