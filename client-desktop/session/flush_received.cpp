// Handled envelopes are written to the history, then shown, and acked only
// once the sessions they moved on are stored: a failed write keeps them and is
// retried.
#include <algorithm>
#include <iostream>

#include <QCoreApplication>
#include <QTimer>

#include "detached.h"
#include "session.h"
#include "sodium_wrapper.h"
#include "ws_client.h"

namespace vesparo {

void GuiSession::save_sessions() {
    // The outbox shares the file: it is read before the first rewrite.
    ensure_outbox_loaded();
    try {
        session_store.save(sessions, x3dh_history_, &outbox_.entries, &previous_sessions_);
    } catch (...) {
        store_dirty_ = true;
        ++save_failures_;
        throw;
    }
    store_dirty_ = false;
    save_failures_ = 0;
    on_store_saved();
}

bool GuiSession::save_sessions_or_retry() {
    if (!store_or_retry([this] { save_sessions(); })) {
        return false;
    }
    if (!received_.empty()) {
        schedule_flush(); // they are stored now and can be acked
    }
    return true;
}

void GuiSession::schedule_flush() {
    if (flush_scheduled_) {
        return;
    }
    flush_scheduled_ = true;
    // Runs once the envelopes that are already waiting have been decrypted, so
    // a backlog costs one store rewrite instead of one per envelope.
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive = alive_] {
        if (*alive) {
            run_detached(flush_received(), "storing received messages");
        }
    });
}

void GuiSession::schedule_save_retry() {
    if (retry_scheduled_ || save_failures_ > SAVE_RETRY_LIMIT) {
        return;
    }
    retry_scheduled_ = true;
    auto delay = options_.save_retry_delay;
    for (int i = 1; i < save_failures_ && delay < SAVE_RETRY_MAX_DELAY; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, SAVE_RETRY_MAX_DELAY);
    QTimer::singleShot(delay, QCoreApplication::instance(), [this, alive = alive_] {
        if (*alive) {
            retry_scheduled_ = false;
            run_detached(flush_received(), "storing received messages");
        }
    });
}

void GuiSession::show(Received& r) {
    r.shown = true;
    try {
        switch (r.outcome) {
        case Outcome::Copy:
            std::cout << "[session] dropping a copy of an already received message from " << r.peer
                      << std::endl;
            break;
        case Outcome::Undecryptable:
            if (on_undecryptable) {
                on_undecryptable(r.peer);
            }
            break;
        case Outcome::Text:
            if (r.safety_changed) {
                report_safety_change(r.peer);
            }
            if (r.new_session && on_session_established) {
                on_session_established(r.peer);
            }
            if (!is_valid_utf8(r.text)) {
                throw Error("message from " + r.peer + " is not valid UTF-8");
            }
            if (!r.group_id.empty()) {
                show_group_text(r);
            } else if (on_message) {
                on_message(r.peer, r.text, false);
            } else {
                early_messages_.push_back(EarlyMessage{r.peer, r.text});
            }
            break;
        }
    } catch (const std::exception& e) {
        std::cout << "[session] incoming message from " << r.peer
                  << " could not be delivered: " << e.what() << std::endl;
    }
    secure_wipe(r.text);
    r.text.clear();
}

QCoro::Task<> GuiSession::flush_received() {
    flush_scheduled_ = false;
    if (waiting_for_groups()) {
        co_return; // flushed again when the member lists arrive
    }
    // In the history before anything of them is shown or acked.
    if (!record_received()) {
        co_return;
    }
    for (Received& r : received_) {
        if (!r.shown) {
            show(r);
        }
    }
    const bool changed =
        store_dirty_ || std::any_of(received_.begin(), received_.end(),
                                    [](const Received& r) { return r.outcome == Outcome::Text; });
    if (changed) {
        // An ack tells the relay to delete the envelope: store first.
        try {
            save_sessions();
        } catch (const std::exception& e) {
            std::cout << "[session] could not store the sessions, acks wait: " << e.what()
                      << std::endl;
            schedule_save_retry();
            co_return;
        }
    }
    std::vector<Received> batch;
    batch.swap(received_);
    for (const Received& r : batch) {
        try {
            co_await relay_or_throw().ack(r.envelope_id);
        } catch (const std::exception& e) {
            throw Error(std::string("ack failed: ") + e.what());
        }
    }
}

} // namespace vesparo
