// Group conversations: texts under their senders' names and avatars, notes of
// members joining and leaving, and sending, which the session fans out to every
// member. They live in the window's memory; only one-to-one texts have a history.
#include "main_window.h"
#include "qt_strings.h"

#include "conversation_view.h"
#include "message_box.h"
#include "message_bubble.h"
#include "notice_banner.h"
#include "system_note.h"

#include "session.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace vesparo {

namespace {

// Keeps each group's lines in memory and mirrors those of the open group in the conversation view.
// Incoming texts, own texts, membership notes and send failures all go through _add_group_line,
// which stores, draws and trims in one step. Opening a group closes the one-to-one conversation
// and redraws the stored lines. An own text appears before the session has accepted it, so a
// failure follows later as a separate note.
QString members_text(qsizetype n) {
    return n == 1 ? QStringLiteral("1 member") : QStringLiteral("%1 members").arg(n);
}

} // namespace

// Returns null for an unknown group. The pointer leads into groups, so do not hold it while
// entries are added or erased there.
MainWindow::GroupEntry* MainWindow::_group_entry(const QString& group_id) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& entry) { return entry.first == group_id; });
    return it == groups.end() ? nullptr : &it->second;
}

// Null means no line has been stored yet, which is also the case for a known group where nothing
// has happened.
const std::vector<MainWindow::GroupLine>* MainWindow::group_lines(const QString& group_id) const {
    for (const auto& [id, lines] : group_lines_) {
        if (id == group_id) {
            return &lines;
        }
    }
    return nullptr;
}

void MainWindow::_add_group_line(const QString& group_id, GroupLine line) {
    auto it = std::find_if(group_lines_.begin(), group_lines_.end(),
                           [&](const auto& entry) { return entry.first == group_id; });
    if (it == group_lines_.end()) {
        group_lines_.emplace_back(group_id, std::vector<GroupLine>{});
        it = std::prev(group_lines_.end());
    }
    auto& lines = it->second;
    lines.push_back(std::move(line));
    const bool viewing = active_group == group_id;
    if (viewing) {
        // Built from the stored line, since the parameter has been moved from. This must come
        // before the trim below, which shifts the lines.
        conversation_view->append({_group_line_widget(lines.back())});
    }
    // The new line goes in first, then the oldest goes out: were the limit 3, a fourth line would
    // push out the first.
    if (lines.size() > MAX_GROUP_LINES_HELD) {
        lines.erase(lines.begin());
        if (viewing) {
            // The view holds one widget per stored line in the same order, so dropping one from
            // the front removes the line just erased.
            conversation_view->drop_front(1);
        }
    }
}

QWidget* MainWindow::_group_line_widget(const GroupLine& line) const {
    // Tested before the sender is looked at, because a failed send is a note with mine set as well
    // and must not become a bubble.
    if (line.note) {
        return new SystemNote(line.text);
    }
    // A group member need not be a contact; such a sender gets the default avatar, as do own
    // texts.
    const ContactEntry* contact = line.mine ? nullptr : find_contact(line.sender);
    auto* bubble = new MessageBubble(line.sender, line.text, line.mine,
                                     contact ? contact->avatar_id : QStringLiteral("default"));
    bubble->show_sender_name();
    return bubble;
}

void MainWindow::_handle_group_message(const QString& group_id, const QString& sender,
                                       const QString& text) {
    _add_group_line(group_id, GroupLine{sender, text, false, false});
}

void MainWindow::_handle_group_member_joined(const QString& group_id, const QString& user_id) {
    GroupEntry* group = _group_entry(group_id);
    // The user's own join adds no note, and a group missing from groups is ignored.
    if (!group || user_id == user_id_) {
        return;
    }
    // A join reported twice must not raise the member count shown in the header.
    if (!group->members.contains(user_id)) {
        group->members.append(user_id);
    }
    _refresh_groups_list();
    _add_group_line(group_id,
                    GroupLine{user_id, user_id + QStringLiteral(" joined the group"), false, true});
    if (active_group == group_id) {
        _show_group_header(group_id);
    }
}

void MainWindow::_handle_group_member_left(const QString& group_id, const QString& user_id) {
    GroupEntry* group = _group_entry(group_id);
    if (!group) {
        return;
    }
    group->members.removeAll(user_id);
    _refresh_groups_list();
    _add_group_line(group_id,
                    GroupLine{user_id, user_id + QStringLiteral(" left the group"), false, true});
    // The header is redrawn after the member list has changed, since it takes its count from
    // there.
    if (active_group == group_id) {
        _show_group_header(group_id);
    }
}

void MainWindow::_handle_group_left(const QString& group_id) {
    // The entry and its lines are kept in separate containers, so both must be erased or the old
    // lines would return with the same group ID.
    std::erase_if(groups, [&](const auto& entry) { return entry.first == group_id; });
    std::erase_if(group_lines_, [&](const auto& entry) { return entry.first == group_id; });
    _refresh_groups_list();
    if (active_group == group_id) {
        active_group.reset();
        group_info_button->hide();
        conversation_view->clear();
        peer_name_lbl->setText(QStringLiteral("Select a contact"));
        peer_sub_lbl->clear();
        // With no conversation open, a typed text would have nowhere to go.
        composer_input->setEnabled(false);
    }
}

void MainWindow::_select_group(const QString& group_id) {
    if (!find_group(group_id)) {
        return;
    }
    // Must be cleared before the view is rebuilt below, or the one-to-one texts would be drawn
    // again.
    active_peer.reset();
    active_group = group_id;
    _rebuild_message_view(); // empties the view: no one-to-one conversation is open
    verify_button->setEnabled(false);
    _show_verified_mark();
    _show_safety_block();
    group_info_button->show();
    _show_group_header(group_id);
    composer_input->setEnabled(true);
    std::vector<QWidget*> widgets;
    if (const auto* lines = group_lines(group_id)) {
        for (const GroupLine& line : *lines) {
            widgets.push_back(_group_line_widget(line));
        }
    }
    // The lines are added in one batch without following, then a single scroll shows the newest.
    conversation_view->append(widgets, ConversationView::Follow::Never);
    conversation_view->scroll_to_bottom();
}

void MainWindow::_show_group_header(const QString& group_id) {
    if (const GroupEntry* group = find_group(group_id)) {
        peer_name_lbl->setText(QStringLiteral("# ") + group->name);
        peer_sub_lbl->setText(members_text(group->members.size()));
    }
}

void MainWindow::_show_group_info() {
    const GroupEntry* group = active_group ? find_group(*active_group) : nullptr;
    // Covers both no open group and an open one that is no longer in the list.
    if (!group) {
        return;
    }
    show_box(QMessageBox::Information, this, group->name,
             QStringLiteral("Members: ") + group->members.join(QStringLiteral(", ")) +
                 QStringLiteral("\nInvite link: ") + invite_link(group->invite_token));
}

void MainWindow::_send_group_text(const QString& group_id, const QString& text) {
    // Shown at once, without waiting for the session; if the send fails, this line stays and a
    // "Not sent" note is added.
    _add_group_line(group_id, GroupLine{user_id_, text, true, false});
    auto task = _send_group_async(group_id, text);
    (void)task;
}

// The strings are taken by value so that they live in the coroutine across the wait, after the
// caller's references may have ended.
QCoro::Task<> MainWindow::_send_group_async(QString group_id, QString text) {
    // The window can be destroyed while the send is waiting, so self is checked before the window
    // is touched again.
    QPointer<MainWindow> self(this);
    GuiSession& session = session_;
    try {
        co_await session.send_group_text(ss(group_id), ss(text));
    } catch (const std::exception& e) {
        // Nothing was queued for any member: the note says so and why.
        if (self) {
            // The group is named explicitly because the user may have opened another conversation
            // meanwhile; the note is then stored and seen on return.
            self->_add_group_line(
                group_id,
                GroupLine{self->user_id_, QStringLiteral("Not sent: ") + qs(e.what()), true, true});
        }
    }
}

} // namespace vesparo
