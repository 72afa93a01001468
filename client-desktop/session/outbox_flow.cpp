// The outbox: texts wait here, encrypted at rest with the sessions, until the
// relay took them. This file takes texts in and drives the rest; sealing and
// writing are in outbox_write.cpp, the relay's answers in outbox_replies.cpp.
#include <algorithm>
#include <iostream>

#include "detached.h"
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

OutgoingText shown(const OutboxRecord& r) {
    return OutgoingText{
        r.id, r.peer, r.text,
        r.state == OutboxState::Failed ? DeliveryState::Failed : DeliveryState::Pending, r.reason};
}

void check_outgoing(const std::string& peer, const std::string& text) {
    if (peer.empty() || peer.size() > MAX_OUTBOX_PEER_BYTES || !is_valid_utf8(peer)) {
        throw Error("not a user ID: a peer is 1 to " + std::to_string(MAX_OUTBOX_PEER_BYTES) +
                    " bytes of UTF-8");
    }
    if (text.size() > MAX_OUTBOX_TEXT_BYTES) {
        throw Error("the text is too long: " + std::to_string(text.size()) + " bytes, at most " +
                    std::to_string(MAX_OUTBOX_TEXT_BYTES));
    }
    if (!is_valid_utf8(text)) {
        throw Error("the text is not valid UTF-8");
    }
}

} // namespace

QCoro::Task<> GuiSession::send_to_peer(std::string peer, std::string text) {
    keys_or_throw();
    check_outgoing(peer, text);
    ensure_outbox_loaded();
    if (outbox_.entries.size() >= MAX_OUTBOX_ENTRIES ||
        outbox_bytes(outbox_.entries) + estimated_outbox_bytes(text) > MAX_OUTBOX_BYTES) {
        throw Error("the outbox is full: " + std::to_string(outbox_.entries.size()) +
                    " texts wait for the relay");
    }
    OutboxRecord entry;
    entry.id = new_envelope_id();
    entry.peer = peer;
    entry.text = text;
    const OutgoingText text_shown = shown(entry);
    outbox_.changed_entries.insert(entry.id);
    outbox_.entries.push_back(std::move(entry));
    outbox_.must_save = true;
    if (on_outgoing) {
        on_outgoing(text_shown);
    } else if (on_message) {
        on_message(peer, text, true);
    }
    // Stores the entry (encrypted and written at once when the link is up).
    co_await pump_outbox();
}

QCoro::Task<> GuiSession::retry_outgoing(std::string id) {
    ensure_outbox_loaded();
    auto it = std::find_if(outbox_.entries.begin(), outbox_.entries.end(),
                           [&](const OutboxRecord& r) { return r.id == id; });
    if (it == outbox_.entries.end() || it->state != OutboxState::Failed) {
        co_return;
    }
    it->state = OutboxState::Pending;
    it->reason.clear();
    outbox_.changed_entries.insert(it->id);
    report_delivery(*it, DeliveryState::Pending);
    schedule_settle();
    flush_reports();
    co_await pump_outbox();
}

std::vector<OutgoingText> GuiSession::outbox_snapshot() const {
    std::vector<OutgoingText> out;
    if (!outbox_.loaded && !is_anonymous && session_store.is_unlocked()) {
        for (const OutboxRecord& r : session_store.load_outbox().records) {
            out.push_back(shown(r));
        }
    }
    for (const OutboxRecord& r : outbox_.entries) {
        out.push_back(shown(r));
    }
    return out;
}

void GuiSession::on_link_up() {
    outbox_.link_up = true;
    ensure_outbox_loaded();
    schedule_pump();
}

void GuiSession::on_link_down(const std::string&) {
    // What was written and not confirmed goes again, as the same envelopes.
    outbox_.link_up = false;
    outbox_.tracker.reset();
    outbox_.resync_pending = false;
    ++outbox_.link_generation;
}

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
    // Texts taken before the store was read are the newer ones.
    for (OutboxRecord& r : outbox_.entries) {
        stored.records.push_back(std::move(r));
    }
    outbox_.entries = std::move(stored.records);
}

bool GuiSession::outbox_link_ready() const {
    return outbox_.link_up && relay && relay->is_connected() && device_id && !device_id->empty() &&
           private_keys.has_value();
}

void GuiSession::schedule_pump(std::chrono::milliseconds delay) {
    if (!outbox_.pump_timer) {
        outbox_.pump_timer = std::make_unique<QTimer>();
        outbox_.pump_timer->setSingleShot(true);
        QObject::connect(outbox_.pump_timer.get(), &QTimer::timeout,
                         [this] { run_detached(pump_outbox(), "sending the outbox"); });
    }
    QTimer& timer = *outbox_.pump_timer;
    if (timer.isActive() && timer.remainingTimeAsDuration() <= delay) {
        return;
    }
    timer.start(delay);
}

QCoro::Task<> GuiSession::pump_outbox() {
    if (outbox_.pumping) {
        outbox_.pump_again = true;
        co_return;
    }
    // Holds the flag while the pump runs; a pump asked for meanwhile runs next.
    struct Turn {
        GuiSession* self;
        ~Turn() {
            self->outbox_.pumping = false;
            if (self->outbox_.pump_again) {
                self->outbox_.pump_again = false;
                self->schedule_pump();
            }
        }
    };
    outbox_.pumping = true;
    Turn turn{this};
    ensure_outbox_loaded();
    const bool ready = outbox_link_ready();
    if (ready) {
        seal_ready_entries();
    } else if (outbox_.link_up && relay && relay->is_connected() &&
               std::any_of(outbox_.entries.begin(), outbox_.entries.end(),
                           [](const auto& e) { return e.state == OutboxState::Pending; })) {
        // Linked but not registered yet (no device ID): look again shortly.
        schedule_pump(OUTBOX_REGISTRATION_POLL);
    }
    if (outbox_.must_save) {
        // New and newly encrypted entries are stored, with the states they
        // advanced, before anything of them goes out.
        try {
            store_outbox();
        } catch (const std::exception& e) {
            std::cout << "[session] could not store the outbox, retrying later: " << e.what()
                      << std::endl;
            schedule_save_retry();
            flush_reports();
            co_return;
        }
    }
    flush_reports();
    if (ready) {
        co_await write_ready_entries();
    }
}

void GuiSession::store_outbox() {
    ensure_outbox_loaded();
    const StoreChange change{{outbox_.changed_peers.begin(), outbox_.changed_peers.end()},
                             {outbox_.changed_entries.begin(), outbox_.changed_entries.end()},
                             {outbox_.removed_entries.begin(), outbox_.removed_entries.end()}};
    if (!change.empty() && session_store.append(sessions, x3dh_history_, outbox_.entries, change)) {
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
    if (!outbox_.settle_timer) {
        outbox_.settle_timer = std::make_unique<QTimer>();
        outbox_.settle_timer->setSingleShot(true);
        QObject::connect(outbox_.settle_timer.get(), &QTimer::timeout, [this] {
            if (!outbox_.settle_due) {
                return;
            }
            try {
                store_outbox();
            } catch (const std::exception& e) {
                std::cout << "[session] could not store the outbox, retrying later: " << e.what()
                          << std::endl;
                schedule_save_retry();
            }
        });
    }
    if (!outbox_.settle_timer->isActive()) {
        outbox_.settle_timer->start(OUTBOX_SETTLE_DELAY);
    }
}

void GuiSession::schedule_compaction() {
    if (!outbox_.compact_timer) {
        outbox_.compact_timer = std::make_unique<QTimer>();
        outbox_.compact_timer->setSingleShot(true);
        QObject::connect(outbox_.compact_timer.get(), &QTimer::timeout, [this] {
            try {
                save_sessions();
            } catch (const std::exception& e) {
                std::cout << "[session] could not store the sessions, retrying later: " << e.what()
                          << std::endl;
                schedule_save_retry();
            }
        });
    }
    if (!outbox_.compact_timer->isActive()) {
        outbox_.compact_timer->start(OUTBOX_COMPACT_DELAY);
    }
}

} // namespace vesparo
