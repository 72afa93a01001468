// The friends list with presence and unread counts, the window title's total,
// and the contact's context menu (deleting a conversation's history).
#include "main_window.h"

#include "conversation_view.h"
#include "theme.h"

#include "history_store.h"

#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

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
    return {QStringLiteral("\u25CC"), QStringLiteral("Presence unknown")};
}
} // namespace

void MainWindow::_refresh_friends_list() {
    friends_list->clear();
    for (const auto& [id, entry] : contacts) {
        const auto [dot, tip] = presence_mark(presence_of(id));
        QString text = dot + QStringLiteral(" ") + theme::avatar_emoji(entry.avatar_id) +
                       QStringLiteral(" ") + id;
        if (const int64_t unread = unread_.of(id); unread > 0) {
            text += QStringLiteral("  (%1)").arg(unread);
        }
        auto* item = new QListWidgetItem(text);
        item->setData(Qt::UserRole, id);
        item->setToolTip(tip);
        if (unread_.of(id) > 0) {
            QFont bold = item->font();
            bold.setBold(true);
            item->setFont(bold);
        }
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
    connect(remove, &QAction::triggered, this, [this, peer] { _delete_conversation_asking(peer); });
    return menu;
}

bool MainWindow::_delete_conversation_asking(const QString& peer) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Delete conversation"),
                    QStringLiteral("Delete the conversation with ") + peer +
                        QStringLiteral("? This removes its texts from this computer."),
                    QMessageBox::NoButton, this);
    // The peer chose their own ID: never read it as markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* remove = box.addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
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
            return;
        }
    }
    std::erase_if(chat_history, [&](const auto& kv) { return kv.first == peer; });
    unread_.forget(peer);
    if (active_peer == peer) {
        _rebuild_message_view();
    }
    _refresh_friends_list();
    _show_unread();
}

} // namespace vesparo
