// The friends list with presence and unread counts, the window title's total,
// the read position, and the contact's context menu (deleting a conversation's
// history).
#include "main_window.h"

#include "conversation_view.h"
#include "theme.h"

#include "history_store.h"

#include <QEvent>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <iostream>

namespace vesparo {
namespace {

// The friends list's dot for a presence, and its tooltip.
std::pair<QString, QString> presence_mark(MainWindow::Presence presence) {
    switch (presence) {
    case MainWindow::Presence::Online:
        return {QStringLiteral("\U0001F7E2"), QStringLiteral("Online")};
    case MainWindow::Presence::Offline:
        return {QStringLiteral("\u26AA"), QStringLiteral("Offline")};
    case MainWindow::Presence::Unknown:
        break;
    }
    // Unknown breaks out of the switch to here, as would a value outside the enum, so a pair is
    // returned on each path.
    return {QStringLiteral("\u25CC"), QStringLiteral("Presence unknown")};
}
} // namespace

// Rebuilds every row from contacts, unread counts and presence. The clear deletes the old items,
// so an item pointer must not be kept across a call.
void MainWindow::_refresh_friends_list() {
    friends_list->clear();
    for (const auto& [id, entry] : contacts) {
        const auto [dot, tip] = presence_mark(presence_of(id));
        QString text = dot + QStringLiteral(" ") + theme::avatar_emoji(entry.avatar_id) +
                       QStringLiteral(" ") + id;
        const bool verified = verified_mark(id);
        if (verified) {
            text += QStringLiteral(" \u2714");
        }
        // Three unread texts add "  (3)" to the row; a count of zero adds nothing and leaves the
        // font plain.
        if (const int64_t unread = unread_.of(id); unread > 0) {
            text += QStringLiteral("  (%1)").arg(unread);
        }
        auto* item = new QListWidgetItem(text);
        // The row text mixes marks, avatar and count, so the bare ID is stored apart from it to
        // tell which contact the row stands for.
        item->setData(Qt::UserRole, id);
        item->setToolTip(verified ? tip + QStringLiteral(", verified") : tip);
        item->setData(VERIFIED_ROLE, verified);
        if (unread_.of(id) > 0) {
            QFont bold = item->font();
            bold.setBold(true);
            item->setFont(bold);
        }
        // The list owns the item from here on.
        friends_list->addItem(item);
        // A rebuild keeps the open conversation marked.
        if (active_peer == id) {
            friends_list->setCurrentItem(item);
        }
    }
}

void MainWindow::_show_unread() {
    setWindowTitle(window_title(QStringLiteral("Vesparo -- ") + user_id_, unread_.total()));
}

QMenu* MainWindow::contact_menu(const QString& peer) {
    auto* menu = new QMenu(this);
    QAction* remove = menu->addAction(QStringLiteral("Delete conversation"));
    // The peer is captured by value because the click comes after this call has returned.
    connect(remove, &QAction::triggered, this, [this, peer] { _delete_conversation_asking(peer); });
    return menu;
}

// True means the user confirmed, not that the history was deleted: _delete_conversation logs a
// storage error and returns normally.
bool MainWindow::_delete_conversation_asking(const QString& peer) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Delete conversation"),
                    QStringLiteral("Delete the conversation with ") + peer +
                        QStringLiteral("? This removes its texts from this computer."),
                    QMessageBox::NoButton, this);
    // The peer chose their own ID: never read it as markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* remove = box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    // Pressing Enter straight away must not delete anything.
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    // Compared with Delete itself, so Cancel, Escape and closing the box all count as a refusal.
    if (box.clickedButton() != remove) {
        return false;
    }
    _delete_conversation(peer);
    return true;
}

void MainWindow::_delete_conversation(const QString& peer) {
    if (history_) {
        try {
            history_->delete_conversation(peer.toStdString());
        } catch (const std::exception& e) {
            std::cout << "[history] cannot delete the conversation: " << e.what() << std::endl;
            // The stored history goes first. If that fails, the texts in memory, the unread count
            // and the view stay as they were, still matching what is on disk.
            return;
        }
    }
    std::erase_if(chat_history_, [&](const auto& kv) { return kv.first == peer; });
    unread_.forget(peer);
    if (active_peer == peer) {
        _rebuild_message_view();
    }
    _refresh_friends_list();
    _show_unread();
}

// An open conversation is not enough: the window must also be shown, not minimized and the active
// one, so texts arriving while the user works in another window count as unread.
bool MainWindow::_viewing(const QString& peer) const {
    return active_peer == peer && isVisible() && !isMinimized() && isActiveWindow();
}

// Moves the read position to the newest stored text, then redraws the list and title. Without a
// history, or when reading it fails, the position passed on is 0.
void MainWindow::_mark_seen(const QString& peer) {
    int64_t newest = 0;
    if (history_) {
        try {
            const HistoryPage page = history_->latest(peer.toStdString(), 1);
            newest = page.entries.empty() ? 0 : page.entries.back().seq;
            // Damaged rows count too: with a readable newest text at 41 and a damaged one at 42,
            // the position becomes 42, so a text that cannot be shown is still passed over.
            for (const auto& damaged : page.damaged) {
                newest = std::max(newest, damaged.seq);
            }
        } catch (const std::exception& e) {
            std::cout << "[history] cannot read the newest text: " << e.what() << std::endl;
        }
    }
    try {
        unread_.seen(peer, newest);
    } catch (const std::exception& e) {
        std::cout << "[history] cannot store the read position: " << e.what() << std::endl;
    }
    _refresh_friends_list();
    _show_unread();
}

// Each incoming text either moves the read position or raises the unread count. _mark_seen
// refreshes the list and title itself, hence the early return.
void MainWindow::_count_incoming(const QString& peer) {
    if (_viewing(peer)) {
        _mark_seen(peer);
        return;
    }
    try {
        unread_.arrived_unseen(peer);
    } catch (const std::exception& e) {
        std::cout << "[history] cannot count unread texts: " << e.what() << std::endl;
    }
    _refresh_friends_list();
    _show_unread();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Coming back to the window is reading the conversation it shows.
    if (event->type() == QEvent::ActivationChange && active_peer && _viewing(*active_peer) &&
        unread_.of(*active_peer) > 0) {
        _mark_seen(*active_peer);
    }
}

} // namespace vesparo
