// The outbox: texts wait here, encrypted at rest with the sessions, until the
// relay took them. This file takes texts in and drives the rest; storing is in
// outbox_store.cpp, sealing and writing in outbox_write.cpp, the relay's
// answers in outbox_replies.cpp.
#include <algorithm>
#include <iostream>

#include "detached.h"
#include "session.h"
#include "ws_client.h"

namespace vesparo {

namespace {

OutgoingText shown(const OutboxRecord& r) {
    return OutgoingText{
        r.id,     r.peer,
        r.text,   r.state == OutboxState::Failed ? DeliveryState::Failed : DeliveryState::Pending,
        r.reason, r.group_id};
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
    if (sending_blocked(peer)) {
        throw SafetyNumberChangedError(peer);
    }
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
    if (history_) {
        // Written once the envelope is out: the outbox is its durable copy.
        outbox_.unrecorded.push_back(outbox_.entries.back().id);
    }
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
    turn_.on_link_up();
    outbox_.link_up = true;
    run_detached(ask_groups(), "listing our groups");
    ensure_outbox_loaded();
    schedule_pump();
}

void GuiSession::on_link_down(const std::string&) {
    turn_.on_link_down();
    // What was written and not confirmed goes again, as the same envelopes.
    outbox_.link_up = false;
    outbox_.tracker.reset();
    outbox_.resync_pending = false;
    ++outbox_.link_generation;
}

bool GuiSession::outbox_link_ready() const {
    return outbox_.link_up && relay_ && relay_->is_connected() && device_id &&
           !device_id->empty() && private_keys.has_value();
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
    } else if (outbox_.link_up && relay_ && relay_->is_connected() &&
               std::any_of(outbox_.entries.begin(), outbox_.entries.end(),
                           [](const auto& e) { return e.state == OutboxState::Pending; })) {
        // Linked but not registered yet (no device ID): look again shortly.
        schedule_pump(OUTBOX_REGISTRATION_POLL);
    }
    if (outbox_.must_save) {
        // New and newly encrypted entries are stored, with the states they
        // advanced, before anything of them goes out.
        if (!store_or_retry([this] { store_outbox(); })) {
            flush_reports();
            record_unrecorded();
            co_return;
        }
    }
    flush_reports();
    if (ready) {
        co_await write_ready_entries();
    }
    // Off the text's way to the relay: the outbox already holds it durably.
    record_unrecorded();
}

} // namespace vesparo
