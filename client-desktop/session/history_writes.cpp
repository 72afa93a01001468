// What the session writes into the conversation history, and when: received
// texts before they are shown and acked, the user's own as they enter the
// outbox and as their delivery state changes, notes as their hooks fire.
#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "detached.h"
#include "history_limits.h"
#include "history_store.h"
#include "session.h"
#include "session_history.h"

namespace vesparo {

namespace {

// Skips an empty optional, so callers can pass a builder's result without checking it.
void add(std::vector<HistoryEntry>& out, std::optional<HistoryEntry> entry) {
    if (entry) {
        out.push_back(std::move(*entry));
    }
}

} // namespace

// Does nothing once a history is open. After a failure history_ stays null and the session goes on
// without one; a later call tries again.
void GuiSession::open_history() {
    if (is_anonymous || history_) {
        return;
    }
    Bytes secret;
    try {
        secret = history_secret(session_store);
        history_ = std::make_unique<HistoryStore>(history_path, secret);
        history_problem_.reset();
    } catch (const std::exception& e) {
        history_problem_ = e.what();
        report_history_failure("The conversation history could not be opened", e);
    }
    secure_wipe(secret);
}

// Returns false only when a retry has been scheduled, and flush_received() then shows and acks
// nothing. True also covers having no history and having given up on it.
bool GuiSession::record_received() {
    if (!history_) {
        return true;
    }
    record_unrecorded(); // own texts shown before these stay above them
    std::vector<HistoryEntry> entries;
    for (const Received& r : received_) {
        // Entries are built afresh on each attempt: `recorded` is set only at the end, so after a
        // failed write the same messages are picked up again.
        if (r.recorded || r.shown) {
            continue;
        }
        if (r.outcome == Outcome::Undecryptable) {
            add(entries, note_entry(r.peer, NoteType::Undecryptable, r.envelope_id));
        } else if (r.outcome == Outcome::Text) {
            if (r.safety_changed) {
                add(entries, safety_note_entry(r.peer, r.envelope_id));
            }
            if (r.new_session) {
                add(entries, note_entry(r.peer, NoteType::SessionEstablished, r.envelope_id));
            }
            if (is_valid_utf8(r.text) && r.group_id.empty()) { // show() refuses the rest
                add(entries, received_text_entry(r.peer, r.text, r.envelope_id));
            }
        }
    }
    try {
        // Splits the entries to respect the store's batch limit: if that were 100, 250 entries
        // would go in as 100, 100 and 50.
        for (size_t at = 0; at < entries.size(); at += history::MAX_APPEND_BATCH) {
            const size_t n = std::min(history::MAX_APPEND_BATCH, entries.size() - at);
            history_->append_all(std::span(entries).subspan(at, n));
        }
        history_failures_ = 0;
    } catch (const std::exception& e) {
        // These are plaintext copies; the retry makes new ones from received_.
        for (HistoryEntry& entry : entries) {
            secure_wipe(entry.text);
        }
        // The first HISTORY_RETRY_LIMIT failures in a row each schedule a retry. The next one
        // gives up, so the messages are shown and acked without being in the history rather than
        // held forever.
        if (++history_failures_ <= HISTORY_RETRY_LIMIT) {
            std::cout << "[session] could not write received messages to the history, showing "
                         "and acking wait: "
                      << e.what() << std::endl;
            schedule_history_retry();
            return false;
        }
        history_failures_ = 0;
        report_history_failure("Received messages could not be saved to the history", e);
    }
    for (HistoryEntry& entry : entries) {
        secure_wipe(entry.text);
    }
    // Also marks copies, which got no entry, and messages whose write was given up, so a later
    // flush does not try them again.
    for (Received& r : received_) {
        r.recorded = true;
    }
    return true;
}

void GuiSession::schedule_history_retry() {
    if (history_retry_scheduled_) {
        return;
    }
    history_retry_scheduled_ = true;
    auto delay = options_.save_retry_delay;
    // The first failure waits the base delay and each further one doubles it: a base of 1 second
    // gives 1, 2, then 4, up to the cap.
    for (int i = 1; i < history_failures_; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, SAVE_RETRY_MAX_DELAY);
    QTimer::singleShot(delay, QCoreApplication::instance(), [this, alive = alive_] {
        if (*alive) {
            // Cleared before the flush, so that another failed write can schedule the next retry.
            history_retry_scheduled_ = false;
            run_detached(flush_received(), "storing received messages");
        }
    });
}

bool GuiSession::history_write_due(const std::string& id) const {
    return std::find(outbox_.unrecorded.begin(), outbox_.unrecorded.end(), id) !=
           outbox_.unrecorded.end();
}

void GuiSession::record_unrecorded() {
    if (outbox_.unrecorded.empty()) {
        return;
    }
    std::vector<std::string> ids;
    // The list is emptied before the write, so a failed write is reported but not tried again. IDs
    // that are no longer in the outbox are dropped.
    ids.swap(outbox_.unrecorded);
    std::vector<HistoryEntry> entries;
    for (const OutboxRecord& r : outbox_.entries) {
        if (std::find(ids.begin(), ids.end(), r.id) != ids.end()) {
            add(entries, outgoing_text_entry(r.peer, r.text, r.id));
        }
    }
    append_outgoing(entries);
}

void GuiSession::record_outgoing(std::span<const OutboxRecord> records) {
    std::vector<HistoryEntry> entries;
    for (const OutboxRecord& r : records) {
        if (r.group_id.empty()) { // a group's copies belong to no one-to-one history
            add(entries, outgoing_text_entry(r.peer, r.text, r.id));
        }
    }
    append_outgoing(entries);
}

// Reports a failed write instead of throwing, because the text is already queued and must still go
// out. The entries' texts are wiped in every case, so the caller cannot use them afterwards.
void GuiSession::append_outgoing(std::vector<HistoryEntry>& entries) {
    if (history_) {
        try {
            for (size_t at = 0; at < entries.size(); at += history::MAX_APPEND_BATCH) {
                const size_t n = std::min(history::MAX_APPEND_BATCH, entries.size() - at);
                history_->append_all(std::span(entries).subspan(at, n));
            }
        } catch (const std::exception& e) {
            report_history_failure("Your message was queued but could not be saved to the history",
                                   e);
        }
    }
    for (HistoryEntry& entry : entries) {
        secure_wipe(entry.text);
    }
}

void GuiSession::record_delivery(const DeliveryUpdate& update) {
    record_unrecorded(); // the row a state lands on
    if (!history_) {
        return;
    }
    try {
        // False for a text queued before the history existed: nothing to update.
        history_->update_state(update.peer, update.id, stored_state(update.state));
    } catch (const std::exception& e) {
        report_history_failure("A delivery state could not be saved to the history", e);
    }
}

void GuiSession::report_history_failure(const std::string& what, const std::exception& e) {
    // The reason comes from the disk or SQLite, never from a text.
    std::cout << "[session] " << what << ": " << e.what() << std::endl;
    if (!on_error) {
        return;
    }
    // Callers are already handling a failure, so an exception from the hook is logged here and
    // does not interrupt sending or receiving.
    try {
        on_error(what + ": " + e.what());
    } catch (const std::exception& hook) {
        std::cout << "[session] error could not be shown: " << hook.what() << std::endl;
    }
}

} // namespace vesparo
