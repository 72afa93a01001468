// Own texts in the main window: sending from the composer, the bubbles of the
// outbox and their delivery state, and Retry on a failed text.
#include "main_window.h"
#include "qt_strings.h"

#include "conversation_view.h"
#include "history_pager.h"
#include "message_bubble.h"

#include "safety_numbers.h"
#include "session.h"

#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>

namespace vesparo {
void MainWindow::_send_message() {
    const QString text = composer_input->text().trimmed();
    if (text.isEmpty()) {
        return;
    }
    if (active_group) {
        composer_input->clear();
        _send_group_text(*active_group, text);
        return;
    }
    if (!active_peer) {
        return;
    }
    composer_input->clear();
    auto task = _send_async(*active_peer, text);
    (void)task;
}

void MainWindow::_send_quick_reaction(const QString& emoji) {
    if (active_group) {
        _send_group_text(*active_group, emoji);
        return;
    }
    if (!active_peer) {
        return;
    }
    auto task = _send_async(*active_peer, emoji);
    (void)task;
}

QCoro::Task<> MainWindow::_send_async(QString peer, QString text) {
    QPointer<MainWindow> self(this);
    GuiSession& session = session_;
    try {
        co_await session.send_to_peer(ss(peer), ss(text));
    } catch (const SafetyNumberChangedError& e) {
        // Nothing was queued: the banner says why, not a failed bubble.
        if (self) {
            self->_show_send_refused(peer, text, QString::fromUtf8(e.what()));
        }
    } catch (const std::exception& e) {
        // The outbox never took it: the failed bubble is the report, and its
        // Retry sends the text anew.
        if (self) {
            const QString id = QStringLiteral("unsent-%1").arg(++self->unsent_counter_);
            self->_add_own_entry(peer,
                                 HistoryEntry{self->user_id_, text, true, id, DeliveryState::Failed,
                                              QString::fromUtf8(e.what()), false});
        }
    }
}

QCoro::Task<> MainWindow::_retry_async(QString peer, QString id) {
    QPointer<MainWindow> self(this);
    GuiSession& session = session_;
    try {
        co_await session.retry_outgoing(ss(id));
    } catch (const std::exception& e) {
        if (self) {
            self->_handle_delivery(
                DeliveryUpdate{ss(id), ss(peer), DeliveryState::Failed, e.what(), {}});
        }
    }
}

MessageBubble* MainWindow::_make_bubble(const QString& peer, const HistoryEntry& entry) {
    const ContactEntry* contact = entry.mine ? nullptr : find_contact(peer);
    auto* bubble = new MessageBubble(entry.sender, entry.text, entry.mine,
                                     contact ? contact->avatar_id : QStringLiteral("default"));
    if (entry.mine && entry.delivery) {
        bubble->set_outgoing_id(entry.outgoing_id);
        bubble->set_delivery(*entry.delivery, entry.reason);
        const QString id = entry.outgoing_id;
        connect(bubble, &MessageBubble::retry_requested, this,
                [this, peer, id] { _retry_outgoing(peer, id); });
    }
    return bubble;
}

MessageBubble* MainWindow::_shown_bubble(const QString& id) const {
    for (int i = 0; i < messages_layout->count(); ++i) {
        auto* bubble = qobject_cast<MessageBubble*>(messages_layout->itemAt(i)->widget());
        if (bubble && bubble->outgoing_id() == id) {
            return bubble;
        }
    }
    return nullptr;
}

MainWindow::HistoryEntry* MainWindow::_find_outgoing(const QString& peer, const QString& id) {
    for (auto& [key, history] : chat_history_) {
        if (key != peer) {
            continue;
        }
        auto it = std::find_if(history.begin(), history.end(),
                               [&](const HistoryEntry& e) { return e.outgoing_id == id; });
        return it == history.end() ? nullptr : &*it;
    }
    return nullptr;
}

void MainWindow::_show_delivery(const QString& peer, HistoryEntry& entry) {
    if (active_peer != peer || !entry.delivery) {
        return;
    }
    if (auto* bubble = _shown_bubble(entry.outgoing_id)) {
        bubble->set_delivery(*entry.delivery, entry.reason);
    }
}

void MainWindow::_add_own_entry(const QString& peer, HistoryEntry entry) {
    auto& history = _history(peer);
    history.push_back(std::move(entry));
    if (active_peer == peer) {
        _insert_message_widget(_make_bubble(peer, history.back()));
        _scroll_to_bottom();
    }
}

void MainWindow::_ensure_contact(const QString& peer, bool presence_known) {
    if (find_contact(peer)) {
        return;
    }
    _set_contact(peer, ContactEntry{QString(), QStringLiteral("default"), false, presence_known});
    _refresh_friends_list();
}

void MainWindow::_scroll_to_bottom() {
    conversation_view->scroll_to_bottom();
}

void MainWindow::_handle_outgoing(const OutgoingText& text) {
    if (!text.group_id.empty()) {
        return; // a member's copy of a group text, not a one-to-one text
    }
    const QString peer = qs(text.peer);
    const QString id = qs(text.id);
    if (id.isEmpty()) {
        _handle_incoming_message(peer, qs(text.text), true);
        return;
    }
    if (HistoryEntry* known = _find_outgoing(peer, id)) {
        known->delivery = text.state;
        known->reason = qs(text.reason);
        _show_delivery(peer, *known);
        return;
    }
    if (history_ && session_.history_write_due(text.id)) {
        _add_unstored(peer, text);
        return;
    }
    if (history_) {
        // The session stored it before reporting it.
        _note_failure(id, text.state, qs(text.reason));
        if (active_peer == peer && !_shown_bubble(id)) {
            _show_stored_news(peer);
            _scroll_to_bottom();
        }
        if (MessageBubble* shown = active_peer == peer ? _shown_bubble(id) : nullptr) {
            shown->set_delivery(text.state, qs(text.reason));
        }
        _ensure_contact(peer, false);
        return;
    }
    _add_own_entry(
        peer, HistoryEntry{user_id_, qs(text.text), true, id, text.state, qs(text.reason), true});
    // The relay reports presence of contacts only; until it does, it is unknown.
    _ensure_contact(peer, false);
}

void MainWindow::_add_unstored(const QString& peer, const OutgoingText& text) {
    // Drawn from the report: its history row is written once the envelope is
    // out, and replaces this bubble when the conversation is next read.
    HistoryEntry entry{user_id_,   qs(text.text),   true, qs(text.id),
                       text.state, qs(text.reason), true};
    entry.unstored = true;
    if (active_peer == peer && pager_ && pager_->has_newer()) {
        // The view holds older texts: the row is shown when the user scrolls down.
        _history(peer).push_back(std::move(entry));
    } else {
        _add_own_entry(peer, std::move(entry));
    }
    _ensure_contact(peer, false);
}

bool MainWindow::_is_settled(const HistoryEntry& entry) const {
    return entry.unstored && !session_.history_write_due(ss(entry.outgoing_id));
}

void MainWindow::_settle_unstored(const QString& peer) {
    auto found = std::find_if(chat_history_.begin(), chat_history_.end(),
                              [&](const auto& kept) { return kept.first == peer; });
    if (found == chat_history_.end()) {
        return;
    }
    std::vector<HistoryEntry>* kept = &found->second;
    for (auto it = kept->begin(); it != kept->end();) {
        if (!_is_settled(*it)) {
            ++it;
            continue;
        }
        // The stored row shows the state; a failure's reason lives only here.
        _note_failure(it->outgoing_id, it->delivery.value_or(DeliveryState::Pending), it->reason);
        if (MessageBubble* drawn = active_peer == peer ? _shown_bubble(it->outgoing_id) : nullptr) {
            conversation_view->remove(drawn);
        }
        it = kept->erase(it);
    }
}

void MainWindow::_handle_delivery(const DeliveryUpdate& update) {
    if (!update.group_id.empty()) {
        return; // as in _handle_outgoing
    }
    const QString peer = qs(update.peer);
    if (update.state == DeliveryState::Failed && active_peer == peer) {
        _show_safety_block(); // a queued text may have met a changed number
    }
    HistoryEntry* entry = _find_outgoing(peer, qs(update.id));
    if (!entry) {
        // A stored text: the history has the state, the bubble shows it.
        _note_failure(qs(update.id), update.state, qs(update.reason));
        MessageBubble* shown = active_peer == peer ? _shown_bubble(qs(update.id)) : nullptr;
        if (shown) {
            shown->set_delivery(update.state, qs(update.reason));
        }
        return;
    }
    entry->delivery = update.state;
    entry->reason = update.state == DeliveryState::Failed ? qs(update.reason) : QString();
    _show_delivery(peer, *entry);
    if (_is_settled(*entry)) {
        // Its row is written (a state lands on it): the stored bubble takes over.
        _show_stored_news(peer);
    }
}

void MainWindow::_show_outbox(const std::vector<OutgoingText>& texts) {
    for (const auto& text : texts) {
        _handle_outgoing(text);
    }
}

void MainWindow::_retry_outgoing(const QString& peer, const QString& id) {
    HistoryEntry* entry = _find_outgoing(peer, id);
    if (!entry) {
        MessageBubble* stored = active_peer == peer ? _shown_bubble(id) : nullptr;
        if (stored && stored->delivery() == DeliveryState::Failed) {
            _note_failure(id, DeliveryState::Pending, {});
            stored->set_delivery(DeliveryState::Pending);
            auto task = _retry_async(peer, id);
            (void)task;
        }
        return;
    }
    if (entry->delivery != DeliveryState::Failed) {
        return;
    }
    if (!entry->in_outbox) {
        // Sent anew, so it moves to the end of the conversation.
        const QString text = entry->text;
        auto& history = _history(peer);
        history.erase(history.begin() + (entry - history.data()));
        if (active_peer == peer) {
            _rebuild_message_view();
        }
        auto task = _send_async(peer, text);
        (void)task;
        return;
    }
    entry->delivery = DeliveryState::Pending;
    entry->reason.clear();
    _show_delivery(peer, *entry);
    auto task = _retry_async(peer, id);
    (void)task;
}

} // namespace vesparo
