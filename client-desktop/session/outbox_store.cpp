// Storing the outbox: what changed goes into one journal line when the store
// can take one, else into a whole rewrite; removals and state changes wait a
// moment to share a write; the journal is folded into the sessions file soon.
#include <iostream>

#include <QTimer>

#include "session.h"

namespace vesparo {

namespace {

// A single-shot timer made on first use; a running one is left running.
void start_once(std::unique_ptr<QTimer>& timer, std::chrono::milliseconds delay,
                std::function<void()> fire) {
    if (!timer) {
        timer = std::make_unique<QTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &QTimer::timeout, std::move(fire));
    }
    if (!timer->isActive()) {
        timer->start(delay);
    }
}

} // namespace

void GuiSession::ensure_outbox_loaded() {
    if (outbox_.loaded) {
        return;
    }
    if (!is_anonymous && !session_store.is_unlocked()) {
        return; // read once there is a key; nothing is saved before
    }
    outbox_.loaded = true;
    if (is_anonymous) {
        return;
    }
    LoadedOutbox stored = session_store.load_outbox();
    if (stored.error && on_error) {
        on_error("the stored outbox was refused: " + *stored.error);
    }
    for (const OutboxRecord& r : stored.records) {
        if (r.envelope) {
            outbox_.first_written.emplace(r.id, 0); // it may have gone out before
        }
    }
    record_outgoing(stored.records); // a crash may have come before their history write
    // Texts taken before the store was read are the newer ones.
    for (OutboxRecord& r : outbox_.entries) {
        stored.records.push_back(std::move(r));
    }
    outbox_.entries = std::move(stored.records);
}

void GuiSession::store_outbox() {
    ensure_outbox_loaded();
    const StoreChange change{{outbox_.changed_peers.begin(), outbox_.changed_peers.end()},
                             {outbox_.changed_entries.begin(), outbox_.changed_entries.end()},
                             {outbox_.removed_entries.begin(), outbox_.removed_entries.end()}};
    bool appended = false;
    try {
        appended = !change.empty() && session_store.append(sessions, x3dh_history_, outbox_.entries,
                                                           change, &previous_sessions_);
    } catch (const std::exception& e) {
        std::cout << "[session] could not append to the store's journal: " << e.what()
                  << std::endl; // the whole write below covers it
    }
    if (appended) {
        on_store_saved();
        schedule_compaction();
        return;
    }
    save_sessions();
}

void GuiSession::on_store_saved() {
    const bool waiting = outbox_.must_save;
    outbox_.must_save = false;
    outbox_.settle_due = false;
    outbox_.changed_peers.clear();
    outbox_.changed_entries.clear();
    outbox_.removed_entries.clear();
    if (waiting && !outbox_.pumping) {
        schedule_pump(); // encrypted entries may go out now
    }
}

void GuiSession::store_outbox_at_exit() noexcept {
    try {
        record_unrecorded();
    } catch (const std::exception& e) {
        std::cout << "[session] could not write the history at exit: " << e.what() << std::endl;
    }
    const bool journal_open = outbox_.compact_timer && outbox_.compact_timer->isActive();
    if (!outbox_.must_save && !outbox_.settle_due && !journal_open) {
        return;
    }
    try {
        // Folded into the sessions file, so that it reads current on its own.
        save_sessions();
    } catch (const std::exception& e) {
        std::cout << "[session] could not store the outbox at exit: " << e.what() << std::endl;
    }
}

void GuiSession::schedule_settle() {
    outbox_.settle_due = true;
    start_once(outbox_.settle_timer, OUTBOX_SETTLE_DELAY, [this] {
        if (outbox_.settle_due) {
            store_or_retry([this] { store_outbox(); });
        }
    });
}

void GuiSession::schedule_compaction() {
    start_once(outbox_.compact_timer, OUTBOX_COMPACT_DELAY,
               [this] { store_or_retry([this] { save_sessions(); }); });
}

bool GuiSession::store_or_retry(const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& e) {
        std::cout << "[session] could not store the sessions, retrying later: " << e.what()
                  << std::endl;
        schedule_save_retry();
        return false;
    }
    return true;
}

} // namespace vesparo
