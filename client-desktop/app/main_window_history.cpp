// The open conversation from the stored history: the newest page when it opens,
// older pages when the user scrolls to the top (and dropped newer ones when
// back at the bottom), texts stored since, and the read position.
#include "main_window.h"

#include "verification_adapter.h"

#include "conversation_view.h"
#include "history_pager.h"
#include "message_bubble.h"
#include "system_note.h"

#include "history_store.h"
#include "safety_numbers.h"

#include <QEvent>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <iostream>
#include <iterator>

namespace vesparo {
namespace {

// Older pages loaded at once when the newest do not fill the view.
constexpr int MAX_FILL_PAGES = 3;
// Texts turned into widgets in one pass of the event loop: a bubble costs about
// a millisecond (text layout, style), so a whole page at once would stall it.
constexpr size_t SLICE = 12;
// Longer than Qt's wait before a requested repaint, so the slice just shown paints.
constexpr std::chrono::milliseconds SLICE_GAP{8};

DeliveryState shown_state(StoredState state) {
    switch (state) {
    case StoredState::Sent:
        return DeliveryState::Sent;
    case StoredState::Failed:
        return DeliveryState::Failed;
    case StoredState::Pending:
    case StoredState::Received:
        break;
    }
    return DeliveryState::Pending;
}

} // namespace

void MainWindow::_use_history(HistoryStore* history) {
    history_ = history;
    verification_->forget_marks();
    if (history_) {
        try {
            for (const auto& summary : history_->conversations().conversations) {
                _ensure_contact(QString::fromStdString(summary.peer), false);
            }
        } catch (const std::exception& e) {
            std::cout << "[history] cannot list the conversations: " << e.what() << std::endl;
        }
    }
    try {
        unread_.reset(history_);
    } catch (const std::exception& e) {
        std::cout << "[history] cannot read the unread counts: " << e.what() << std::endl;
    }
    _refresh_friends_list();
    _show_unread();
}

std::vector<MainWindow::HistoryEntry> MainWindow::conversation_of(const QString& peer) const {
    std::vector<HistoryEntry> texts;
    if (history_) {
        try {
            for (const auto& entry : history_->latest(peer.toStdString(), HISTORY_PAGE).entries) {
                if (entry.kind == EntryKind::Text) {
                    texts.push_back(_shown_entry(entry));
                }
            }
        } catch (const std::exception& e) {
            std::cout << "[history] cannot read the conversation: " << e.what() << std::endl;
        }
    }
    for (const auto& [key, kept] : chat_history_) {
        if (key == peer) {
            // A text whose row is written is in `texts` already.
            std::copy_if(kept.begin(), kept.end(), std::back_inserter(texts),
                         [this](const HistoryEntry& e) { return !_is_settled(e); });
        }
    }
    return texts;
}

void MainWindow::_rebuild_message_view() {
    conversation_view->clear();
    pager_.reset();
    pending_above_.clear();
    pending_below_.clear();
    if (!active_peer) {
        return;
    }
    if (history_) {
        _settle_unstored(*active_peer);
        _show_stored_page();
    }
    // Without a history all texts; with one only those the outbox never took.
    for (const auto& [peer, kept] : chat_history_) {
        if (peer == *active_peer) {
            std::vector<QWidget*> widgets;
            for (const auto& entry : kept) {
                widgets.push_back(_make_bubble(peer, entry));
            }
            conversation_view->append(widgets);
        }
    }
    conversation_view->scroll_to_bottom();
}

void MainWindow::_show_stored_page() {
    pager_ = std::make_unique<HistoryPager>(*history_, active_peer->toStdString(),
                                            PagerLimits{HISTORY_PAGE, HISTORY_PAGES_HELD});
    try {
        // The newest screenful first; the rest of the page follows above it.
        pending_above_ = pager_->open();
        _show_pending_above();
        conversation_view->scroll_to_bottom();
        // A short page leaves nothing to scroll, so the top could never be reached.
        const QScrollBar* bar = conversation_view->verticalScrollBar();
        for (int i = 0; i < MAX_FILL_PAGES && bar->maximum() == 0 && pager_->has_older(); ++i) {
            _load_older();
        }
    } catch (const std::exception& e) {
        std::cout << "[history] cannot read the conversation: " << e.what() << std::endl;
    }
}

void MainWindow::_show_pending_above() {
    if (pending_above_.empty()) {
        return;
    }
    const size_t n = std::min(SLICE, pending_above_.size());
    std::vector<QWidget*> widgets;
    for (auto it = pending_above_.end() - static_cast<std::ptrdiff_t>(n);
         it != pending_above_.end(); ++it) {
        widgets.push_back(_stored_widget(*it));
    }
    pending_above_.erase(pending_above_.end() - static_cast<std::ptrdiff_t>(n),
                         pending_above_.end());
    conversation_view->prepend(widgets);
    if (!pending_above_.empty()) {
        // A timer rather than a posted call: the window paints between slices.
        QTimer::singleShot(SLICE_GAP, this, &MainWindow::_show_pending_above);
    }
}

void MainWindow::_show_pending_below() {
    if (pending_below_.empty()) {
        return;
    }
    const auto n = static_cast<std::ptrdiff_t>(std::min(SLICE, pending_below_.size()));
    std::vector<QWidget*> widgets;
    for (auto it = pending_below_.begin(); it != pending_below_.begin() + n; ++it) {
        widgets.push_back(_stored_widget(*it));
    }
    pending_below_.erase(pending_below_.begin(), pending_below_.begin() + n);
    // Not followed: the user reads on from where the view stands.
    conversation_view->append(widgets, ConversationView::Follow::Never);
    if (!pending_below_.empty()) {
        QTimer::singleShot(SLICE_GAP, this, &MainWindow::_show_pending_below);
    }
}

void MainWindow::_drop_bottom(size_t n) {
    // The newest entries may not have become widgets yet.
    const size_t unshown = std::min(n, pending_below_.size());
    pending_below_.erase(pending_below_.end() - static_cast<std::ptrdiff_t>(unshown),
                         pending_below_.end());
    conversation_view->drop_back(static_cast<int>(n - unshown));
}

void MainWindow::_drop_top(size_t n) {
    // The oldest entries may not have become widgets yet.
    const size_t unshown = std::min(n, pending_above_.size());
    pending_above_.erase(pending_above_.begin(),
                         pending_above_.begin() + static_cast<std::ptrdiff_t>(unshown));
    conversation_view->drop_front(static_cast<int>(n - unshown));
}

void MainWindow::_load_older() {
    // One page at a time: the last one is still being shown.
    if (!pager_ || !pager_->has_older() || !pending_above_.empty()) {
        return;
    }
    try {
        PagerChange change = pager_->older();
        _drop_bottom(change.drop);
        pending_above_ = std::move(change.entries);
        _show_pending_above();
    } catch (const std::exception& e) {
        std::cout << "[history] cannot read older texts: " << e.what() << std::endl;
    }
}

void MainWindow::_load_newer() {
    if (!pager_ || !pager_->has_newer()) {
        return;
    }
    if (!pending_below_.empty()) {
        return;
    }
    try {
        PagerChange change = pager_->newer();
        _drop_top(change.drop);
        pending_below_ = std::move(change.entries);
        _show_pending_below();
    } catch (const std::exception& e) {
        std::cout << "[history] cannot read newer texts: " << e.what() << std::endl;
    }
}

void MainWindow::_show_stored_news(const QString& peer) {
    // Texts drawn from their reports give way to their rows, read below.
    _settle_unstored(peer);
    if (active_peer != peer || !pager_) {
        return;
    }
    try {
        const bool following = conversation_view->at_bottom();
        PagerChange change = pager_->live(following);
        _drop_top(change.drop);
        if (!pending_below_.empty()) {
            // Behind a page still being shown, in order.
            std::move(change.entries.begin(), change.entries.end(),
                      std::back_inserter(pending_below_));
            return;
        }
        std::vector<QWidget*> widgets;
        for (const auto& entry : change.entries) {
            widgets.push_back(_stored_widget(entry));
        }
        conversation_view->append(widgets);
        if (following) {
            conversation_view->scroll_to_bottom();
        }
    } catch (const std::exception& e) {
        std::cout << "[history] cannot read new texts: " << e.what() << std::endl;
    }
}

QWidget* MainWindow::_stored_widget(const vesparo::HistoryEntry& entry) {
    if (entry.kind == EntryKind::Note) {
        return new SystemNote(_note_text(entry));
    }
    return _make_bubble(QString::fromStdString(entry.peer), _shown_entry(entry));
}

MainWindow::HistoryEntry MainWindow::_shown_entry(const vesparo::HistoryEntry& entry) const {
    const QString peer = QString::fromStdString(entry.peer);
    const bool mine = entry.direction == Direction::Out;
    HistoryEntry shown{mine ? user_id_ : peer, QString::fromStdString(entry.text), mine};
    if (mine && entry.message_id) {
        shown.outgoing_id = QString::fromStdString(*entry.message_id);
        shown.delivery = shown_state(entry.state);
        if (shown.delivery == DeliveryState::Failed) {
            shown.reason = failure_reasons_.value(shown.outgoing_id);
        }
        shown.in_outbox = true;
    }
    return shown;
}

void MainWindow::_note_failure(const QString& id, DeliveryState state, const QString& reason) {
    if (state == DeliveryState::Failed) {
        failure_reasons_.insert(id, reason);
    } else {
        failure_reasons_.remove(id);
    }
}

QString MainWindow::_note_text(const vesparo::HistoryEntry& entry) const {
    const QString peer = QString::fromStdString(entry.peer);
    switch (entry.note) {
    case NoteType::SessionEstablished:
        return QStringLiteral("Session established with ") + peer;
    case NoteType::Undecryptable:
        return QStringLiteral("A message from ") + peer +
               QStringLiteral(" could not be decrypted.");
    case NoteType::SafetyNumberChanged:
        // The session's own wording, as stored with the note.
        return QString::fromStdString(entry.text.empty() ? safety_number_changed_note(entry.peer)
                                                         : entry.text);
    case NoteType::None:
        break;
    }
    return QString::fromStdString(entry.text);
}

} // namespace vesparo
