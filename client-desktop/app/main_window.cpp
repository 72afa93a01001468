/*
 * Builds the chat window and ties it to a GuiSession. Clicks start session calls through
 * run_detached(); answers and news come back through the session's on_ hooks, whose handlers
 * update the contacts and groups tables first and then redraw lists, header and messages from
 * them. active_peer and active_group say which conversation is open, and handlers look at
 * active_peer before they touch its view. The widgets must exist before the history and the hooks
 * are set up, since both draw into them, and the hooks are taken off again when the window goes.
 */
#include "main_window.h"
#include "qt_strings.h"

#include "call_dialog.h"
#include "conversation_view.h"
#include "emoji_font.h"
#include "history_pager.h"
#include "link_indicator.h"
#include "message_box.h"
#include "message_bubble.h"
#include "notice_banner.h"
#include "notifier.h"
#include "settings_dialog.h"
#include "system_note.h"
#include "theme.h"
#include "verification_adapter.h"

#include "call_engine.h"
#include "call_engine_loader.h"
#include "detached.h"
#include "session.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <iostream>

#ifndef VESPARO_INVITE_HOST
// Used when the build names no host of its own.
#define VESPARO_INVITE_HOST "localhost"
#endif

namespace vesparo {
namespace {

// The sheet's 36 px bounds the contents box, not the button: with the plain
// button padding the "round" button becomes a 66 x 54 pill. Without padding it
// stays a circle.
const QString ICON_BUTTON_PADDING = QStringLiteral("padding: 0px;");

// Quick reactions: emoji large enough to tell apart, in a square-ish button.
constexpr int QUICK_REACTION_PX = 20;
constexpr int QUICK_REACTION_WIDTH = 36;

// A linear search over a vector of pairs, which keeps the order of insertion for the lists drawn
// from it. Null when the key is missing. The pointer holds only until the table next grows,
// because the entries may move then.
template <typename Entry>
Entry* find_in(std::vector<std::pair<QString, Entry>>& table, const QString& key) {
    auto it =
        std::find_if(table.begin(), table.end(), [&](const auto& kv) { return kv.first == key; });
    return it == table.end() ? nullptr : &it->second;
}

// Long lines wrap instead of ending in an ellipsis, so an ID can be read in full.
QListWidget* make_list() {
    auto* list = new QListWidget;
    list->setTextElideMode(Qt::ElideNone);
    list->setWordWrap(true);
    return list;
}

} // namespace

QString MainWindow::invite_host() {
    return QStringLiteral(VESPARO_INVITE_HOST);
}

// Group ids arrive as JSON of any type. A string is taken without its quotes, anything else as its
// JSON text, so the number 7 gives the key "7". Tables, list items and hooks all use this form, or
// lookups would miss.
QString MainWindow::group_key(const Json& id) {
    return id.is_string() ? qs(id.get<std::string>()) : qs(id.dump());
}

MainWindow::MainWindow(GuiSession& session, QString invite_host)
    : session_(session), invite_host_(std::move(invite_host)), user_id_(qs(session.user_id)),
      link_state_(session.link_status().state),
      verification_(std::make_unique<VerificationAdapter>(session)) {
    prefs_ = load_ui_prefs(_prefs_path());
    _show_unread();
    resize(1000, 640);
    _build_ui();
    // The strip exists only after _build_ui(); later changes come through on_link_state.
    link_indicator->set_status(session_.link_status());
    // Before the hooks: the texts they replay are in the history already.
    _use_history(session_.history());
    _set_hooks();
    run_detached(session_.list_contacts(), "list_contacts");
    // The session asks for the groups whenever the link comes up; what it
    // has heard so far is shown now, its answer through the hook.
    _handle_groups_list(session_.known_groups());
    _ask_own_profile();
}

// The hooks capture `this`, so each one set in _set_hooks() is cleared here. A hook added there
// needs its line here too.
MainWindow::~MainWindow() {
    // The call windows go with this window's base, after its members: their
    // "destroyed" must not reach the router then.
    for (CallDialog* dialog : findChildren<CallDialog*>()) {
        dialog->disconnect(this);
    }
    // The session outlives the window in tests; leave no hook pointing at it.
    session_.on_message = nullptr;
    session_.on_session_established = nullptr;
    session_.on_undecryptable = nullptr;
    session_.on_safety_number_changed = nullptr;
    session_.on_presence = nullptr;
    session_.on_search_results = nullptr;
    session_.on_contacts_list = nullptr;
    session_.on_contact_added = nullptr;
    session_.on_profile = nullptr;
    session_.on_group_created = nullptr;
    session_.on_group_joined = nullptr;
    session_.on_group_member_joined = nullptr;
    session_.on_group_member_left = nullptr;
    session_.on_group_left = nullptr;
    session_.on_group_message = nullptr;
    session_.on_groups_list = nullptr;
    session_.on_rtc_signal = nullptr;
    session_.on_error = nullptr;
    session_.on_link_state = nullptr;
    session_.on_outgoing = nullptr;
    session_.on_delivery = nullptr;
}

// Has a scheme only if invite_host_ carries one: with the host "localhost" and the token "abc" it
// gives "localhost/invite/abc". _join_group_dialog() takes the token back out of it.
QString MainWindow::invite_link(const QString& token) const {
    return invite_host_ + QStringLiteral("/invite/") + token;
}

// find_in() wants a table it may change, hence the cast; nothing is written, and the result is
// const again. Null for someone who is no contact.
const MainWindow::ContactEntry* MainWindow::find_contact(const QString& user_id) const {
    return find_in(const_cast<MainWindow*>(this)->contacts, user_id);
}

const MainWindow::GroupEntry* MainWindow::find_group(const QString& group_id) const {
    return find_in(const_cast<MainWindow*>(this)->groups, group_id);
}

// ---- layout ----

void MainWindow::_build_ui() {
    auto* central = new QWidget;
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    link_indicator = new LinkIndicator;
    connect(link_indicator, &LinkIndicator::retry_requested, this,
            [this] { session_.reconnect_now(); });
    column->addWidget(link_indicator);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    row->addWidget(_build_sidebar());
    // The stretch gives all spare width to the chat, as the sidebar's width is fixed.
    row->addWidget(_build_chat_panel(), 1);
    column->addLayout(row, 1);
    setCentralWidget(central);
}

QLabel* MainWindow::_section_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("SectionLabel"));
    return label;
}

QWidget* MainWindow::_build_sidebar() {
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("Sidebar"));
    // Style sheets paint a plain QWidget's background only with this attribute.
    sidebar->setAttribute(Qt::WA_StyledBackground, true);
    sidebar->setFixedWidth(300);
    auto* column = new QVBoxLayout(sidebar);

    auto* profile = new QHBoxLayout;
    my_avatar_lbl = theme::avatar_widget(user_id_, my_avatar_id_, 40);
    profile->addWidget(my_avatar_lbl);
    auto* name_column = new QVBoxLayout;
    // Rich text for the bold tags, so the ID inside must be escaped or its own characters could be
    // read as markup.
    auto* name_lbl =
        new QLabel(QStringLiteral("<b>") + user_id_.toHtmlEscaped() + QStringLiteral("</b>"));
    name_lbl->setTextFormat(Qt::RichText);
    name_column->addWidget(name_lbl);
    my_bio_lbl = new QLabel(QString());
    // The bio is anyone's text: never read as markup.
    my_bio_lbl->setTextFormat(Qt::PlainText);
    my_bio_lbl->setStyleSheet(QStringLiteral("color: #9a9ea8; font-size: 11px;"));
    name_column->addWidget(my_bio_lbl);
    profile->addLayout(name_column);
    profile->addStretch();
    auto* settings_btn = new QPushButton(QStringLiteral("\u2699"));
    settings_btn->setObjectName(QStringLiteral("IconButton"));
    settings_btn->setStyleSheet(ICON_BUTTON_PADDING);
    connect(settings_btn, &QPushButton::clicked, this, &MainWindow::_open_settings);
    profile->addWidget(settings_btn);
    column->addLayout(profile);

    search_input = new QLineEdit;
    search_input->setPlaceholderText(QStringLiteral("\U0001F50D Search people..."));
    connect(search_input, &QLineEdit::textChanged, this, &MainWindow::_on_search_text_changed);
    column->addWidget(search_input);

    search_results_list = make_list();
    search_results_list->setMaximumHeight(120);
    // Takes no room until _handle_search_results() has something to show.
    search_results_list->hide();
    connect(search_results_list, &QListWidget::itemClicked, this,
            &MainWindow::_on_search_result_clicked);
    column->addWidget(search_results_list);

    column->addWidget(_section_label(QStringLiteral("FRIENDS")));
    friends_list = make_list();
    connect(friends_list, &QListWidget::itemClicked, this, &MainWindow::_on_friend_clicked);
    friends_list->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(friends_list, &QListWidget::customContextMenuRequested, this, [this](QPoint at) {
        // Null when the click fell beside the items: no menu then. The position is relative to the
        // viewport, so the viewport maps it to the screen.
        if (QListWidgetItem* item = friends_list->itemAt(at)) {
            // Built anew for each click from the ID under Qt::UserRole, and freed once exec()
            // returns.
            std::unique_ptr<QMenu> menu(contact_menu(item->data(Qt::UserRole).toString()));
            menu->exec(friends_list->viewport()->mapToGlobal(at));
        }
    });
    // The friends take the height left over; the results and the groups have a maximum height of
    // their own.
    column->addWidget(friends_list, 1);

    auto* groups_header = new QHBoxLayout;
    groups_header->addWidget(_section_label(QStringLiteral("GROUPS")));
    groups_header->addStretch();
    auto* new_btn = new QPushButton(QStringLiteral("+ New"));
    auto* join_btn = new QPushButton(QStringLiteral("Join"));
    connect(new_btn, &QPushButton::clicked, this, &MainWindow::_create_group_dialog);
    connect(join_btn, &QPushButton::clicked, this, &MainWindow::_join_group_dialog);
    groups_header->addWidget(new_btn);
    groups_header->addWidget(join_btn);
    column->addLayout(groups_header);

    groups_list = make_list();
    groups_list->setMaximumHeight(140);
    connect(groups_list, &QListWidget::itemClicked, this, &MainWindow::_on_group_clicked);
    column->addWidget(groups_list);
    return sidebar;
}

QWidget* MainWindow::_build_chat_panel() {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("ChatPanel"));
    panel->setAttribute(Qt::WA_StyledBackground, true);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("ChatHeader"));
    header->setAttribute(Qt::WA_StyledBackground, true);
    header->setFixedHeight(56);
    auto* header_row = new QHBoxLayout(header);
    auto* names = new QVBoxLayout;
    peer_name_lbl = new QLabel(QStringLiteral("Select a contact"));
    peer_name_lbl->setObjectName(QStringLiteral("PeerName"));
    peer_name_lbl->setTextFormat(Qt::PlainText);
    peer_sub_lbl = new QLabel(QString());
    peer_sub_lbl->setObjectName(QStringLiteral("PeerSub"));
    auto* name_row = new QHBoxLayout;
    name_row->addWidget(peer_name_lbl);
    peer_verified_lbl = new QLabel(QStringLiteral("\u2714 Verified"));
    peer_verified_lbl->setObjectName(QStringLiteral("VerifiedMark"));
    peer_verified_lbl->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 700;")
                                         .arg(QLatin1String(theme::ONLINE)));
    // Shown or hidden per peer from _update_peer_header() on.
    peer_verified_lbl->hide();
    name_row->addWidget(peer_verified_lbl);
    name_row->addStretch();
    names->addLayout(name_row);
    names->addWidget(peer_sub_lbl);
    header_row->addLayout(names);
    header_row->addStretch();
    verify_button = new QPushButton(QStringLiteral("Verify\u2026"));
    verify_button->setToolTip(QStringLiteral("Verify safety number"));
    // There is nobody to verify until _update_peer_header() runs with a peer chosen.
    verify_button->setEnabled(false);
    connect(verify_button, &QPushButton::clicked, this, &MainWindow::_open_verify);
    header_row->addWidget(verify_button);
    group_info_button = new QPushButton(QStringLiteral("Members\u2026"));
    group_info_button->setToolTip(QStringLiteral("Members and invite link"));
    group_info_button->hide();
    connect(group_info_button, &QPushButton::clicked, this, &MainWindow::_show_group_info);
    header_row->addWidget(group_info_button);
    auto* call_btn = new QPushButton(QStringLiteral("\U0001F4DE"));
    call_btn->setObjectName(QStringLiteral("IconButton"));
    call_btn->setStyleSheet(ICON_BUTTON_PADDING);
    connect(call_btn, &QPushButton::clicked, this, &MainWindow::_open_call);
    header_row->addWidget(call_btn);
    column->addWidget(header);

    notices = new NoticeStack;
    // In the column between header and messages, so a notice pushes the messages down instead of
    // covering them.
    column->addWidget(notices);
    column->addWidget(_build_safety_banner());

    conversation_view = new ConversationView;
    // Two more names for the same view and its column, not widgets of their own.
    messages_scroll = conversation_view;
    messages_layout = conversation_view->column();
    // Queued: a load changes the scroll position that reported the end.
    connect(conversation_view, &ConversationView::reached_top, this, &MainWindow::_load_older,
            Qt::QueuedConnection);
    connect(conversation_view, &ConversationView::reached_bottom, this, &MainWindow::_load_newer,
            Qt::QueuedConnection);
    column->addWidget(messages_scroll, 1);

    auto* composer = new QHBoxLayout;
    composer_input = new QLineEdit;
    composer_input->setPlaceholderText(QStringLiteral("Message..."));
    // Opened by _select_peer(), once a text has somewhere to go.
    composer_input->setEnabled(false);
    connect(composer_input, &QLineEdit::returnPressed, this, &MainWindow::_send_message);
    composer->addWidget(composer_input);
    // The heart carries U+FE0F, the selector that asks for the emoji form of a character that also
    // has a text form.
    for (const char* emoji : {"\U0001F44D", "\u2764\uFE0F", "\U0001F602"}) {
        const QString text = QString::fromUtf8(emoji);
        auto* btn = new QPushButton(text);
        // The sheet's wide button padding would leave the emoji a few pixels.
        btn->setFixedWidth(QUICK_REACTION_WIDTH);
        btn->setStyleSheet(theme::emoji_first_sheet(QUICK_REACTION_PX) +
                           QStringLiteral(" padding: 2px;"));
        // `text` is copied into the lambda, as the loop's variable is gone by the time of a click.
        connect(btn, &QPushButton::clicked, this, [this, text] { _send_quick_reaction(text); });
        composer->addWidget(btn);
        reaction_buttons_.push_back(btn);
    }
    send_button = new QPushButton(QStringLiteral("Send"));
    send_button->setObjectName(QStringLiteral("AccentButton"));
    // The application's accent rule outranks its disabled rule: a blocked Send
    // would stay red.
    send_button->setStyleSheet(
        QStringLiteral("QPushButton#AccentButton:disabled { background-color: %1; "
                       "border: 1px solid %1; color: %2; }")
            .arg(QLatin1String(theme::BG_INPUT), QLatin1String(theme::TEXT_DIM)));
    connect(send_button, &QPushButton::clicked, this, &MainWindow::_send_message);
    composer->addWidget(send_button);
    column->addLayout(composer);
    return panel;
}

// ---- hooks ----

void MainWindow::_set_hooks() {
    // The session speaks std::string and the window QString; the hooks convert at this border, so
    // the handlers deal in Qt types only.
    session_.on_message = [this](const std::string& peer, const std::string& text, bool mine) {
        _handle_incoming_message(qs(peer), qs(text), mine);
    };
    session_.on_session_established = [this](const std::string& peer) {
        _add_system_note(qs(peer), QStringLiteral("Session established with ") + qs(peer));
    };
    session_.on_safety_number_changed = [this](const std::string& peer) {
        _handle_safety_number_changed(qs(peer));
    };
    session_.on_undecryptable = [this](const std::string& peer) {
        _add_system_note(qs(peer), QStringLiteral("A message from ") + qs(peer) +
                                       QStringLiteral(" could not be decrypted."));
    };
    session_.on_presence = [this](const std::string& user_id, bool online) {
        _handle_presence(qs(user_id), online);
    };
    session_.on_search_results = [this](const std::vector<UserSummary>& results) {
        _handle_search_results(results);
    };
    session_.on_contacts_list = [this](const std::vector<UserSummary>& list) {
        _handle_contacts_list(list);
    };
    session_.on_contact_added = [this](const UserSummary& contact, bool online) {
        _handle_contact_added(contact, online);
    };
    session_.on_profile = [this](const UserSummary& profile) { _handle_own_profile(profile); };
    session_.on_group_created = [this](const GroupRecord& group) { _handle_group_created(group); };
    session_.on_group_joined = [this](const GroupRecord& group,
                                      const std::vector<std::string>& members) {
        _handle_group_joined(group, members);
    };
    // The id goes through group_key() first, the form the groups table is keyed by.
    session_.on_group_member_joined = [this](const Json& group_id, const std::string& user_id) {
        _handle_group_member_joined(group_key(group_id), qs(user_id));
    };
    session_.on_group_member_left = [this](const Json& group_id, const std::string& user_id) {
        _handle_group_member_left(group_key(group_id), qs(user_id));
    };
    session_.on_group_left = [this](const Json& group_id) {
        _handle_group_left(group_key(group_id));
    };
    session_.on_group_message = [this](const Json& group_id, const std::string& sender,
                                       const std::string& text) {
        _handle_group_message(group_key(group_id), qs(sender), qs(text));
    };
    session_.on_groups_list = [this](const std::vector<GroupRecord>& list) {
        _handle_groups_list(list);
    };
    // Made ahead of the signal hook below, so that no signal comes in before there is a router.
    _make_call_router();
    session_.on_rtc_signal = [this](const std::string& kind, const std::string& from,
                                    const std::string& payload) {
        _handle_rtc_signal(qs(kind), qs(from), qs(payload));
    };
    // A banner, not a box: a modal box would hold up the relay handler that raised it.
    session_.on_error = [this](const std::string& reason) {
        // The reason names no call, so each open call dialog hears it, and the banner shows it in
        // any case. Entries can be null, hence the check.
        for (const auto& dialog : _open_call_dialogs) {
            if (dialog) {
                dialog->take_relay_error(reason);
            }
        }
        notices->post(NoticeKind::Error, qs(reason));
    };
    session_.on_link_state = [this](const LinkStatus& status) { _handle_link_state(status); };
    session_.on_outgoing = [this](const OutgoingText& text) { _handle_outgoing(text); };
    session_.on_delivery = [this](const DeliveryUpdate& update) { _handle_delivery(update); };
    // Texts that arrived while nobody listened (registration, before this window).
    for (const auto& early : session_.take_early_messages()) {
        _handle_incoming_message(qs(early.peer), qs(early.text), false);
    }
    // The outbox as it stands now; what changes later comes through on_outgoing and on_delivery.
    _show_outbox(session_.outbox_snapshot());
}

// Finds the peer's texts or starts an empty list, so the result is always usable. Do not keep the
// reference across a call for another peer: a new entry can make the outer vector move.
std::vector<MainWindow::HistoryEntry>& MainWindow::_history(const QString& peer) {
    if (auto* found = find_in(chat_history_, peer)) {
        return *found;
    }
    chat_history_.emplace_back(peer, std::vector<HistoryEntry>{});
    return chat_history_.back().second;
}

void MainWindow::_handle_incoming_message(const QString& peer, const QString& text, bool mine) {
    // With a store the view catches up from the stored rows, and adding the text here as well
    // would show it twice. Without one chat_history_ is the only record, so the text goes there
    // first and gets a bubble only if its conversation is open.
    if (history_) {
        _show_stored_news(peer);
    } else {
        auto& history = _history(peer);
        history.push_back(HistoryEntry{mine ? user_id_ : peer, text, mine});
        if (active_peer == peer) {
            _insert_message_widget(_make_bubble(peer, history.back()));
        }
    }
    // A peer not yet among the contacts is added with an empty bio, the default avatar and the
    // online flag set; a later contacts list or contact-added answer replaces these values.
    if (!find_contact(peer)) {
        _set_contact(peer, ContactEntry{QString(), QStringLiteral("default"), true});
        _refresh_friends_list();
    }
    // The user's own texts neither count as unread nor raise a notification.
    if (!mine) {
        _count_incoming(peer);
        _notify_incoming(peer, text);
    }
}

void MainWindow::_add_system_note(const QString& peer, const QString& text) {
    // With a store the view is brought up to date from its rows, and `text` is not used.
    if (history_) {
        _show_stored_news(peer);
        return;
    }
    // Only makes sure the peer has a list. The note is no entry in it: it exists as a widget in
    // the open conversation.
    _history(peer);
    if (active_peer == peer) {
        _insert_message_widget(new SystemNote(text));
    }
}

void MainWindow::_insert_message_widget(QWidget* widget) {
    // Follows the newest text only when the user was already at the bottom.
    conversation_view->append({widget});
}

// Presence of people who are no contacts is ignored. presence_known keeps a reported "offline"
// apart from having heard nothing, which the header words differently.
void MainWindow::_handle_presence(const QString& user_id, bool online) {
    auto* entry = find_in(contacts, user_id);
    if (!entry) {
        return;
    }
    entry->online = online;
    entry->presence_known = true;
    _refresh_friends_list();
    if (active_peer == user_id) {
        _update_peer_header();
    }
}

// Each answer replaces the one before, and an empty one hides the list. The plain ID goes under
// Qt::UserRole because the visible text has the avatar in front.
void MainWindow::_handle_search_results(const std::vector<UserSummary>& results) {
    search_results_list->clear();
    search_results_list->setVisible(!results.empty());
    for (const auto& summary : results) {
        const QString id = qs(summary.id);
        auto* item = new QListWidgetItem(theme::avatar_emoji(qs(summary.avatar_id)) +
                                         QStringLiteral("  ") + id);
        item->setData(Qt::UserRole, id);
        search_results_list->addItem(item);
    }
}

// Replaces an entry as a whole rather than merging fields, but keeps its place in the table; a new
// one goes to the end.
void MainWindow::_set_contact(const QString& user_id, ContactEntry entry) {
    if (auto* existing = find_in(contacts, user_id)) {
        *existing = std::move(entry);
    } else {
        contacts.emplace_back(user_id, std::move(entry));
    }
}

void MainWindow::_handle_contact_added(const UserSummary& summary, bool online) {
    _set_contact(qs(summary.id), ContactEntry{qs(summary.bio), qs(summary.avatar_id), online});
    _refresh_friends_list();
    // The contact may be the open peer, so header and bubbles are redrawn too; both calls return
    // at once when no peer is open.
    _update_peer_header();
    _show_peer_avatar();
}

// Adds and updates but removes nobody: a contact missing from this list, such as one made by an
// incoming text, stays.
void MainWindow::_handle_contacts_list(const std::vector<UserSummary>& list) {
    for (const auto& summary : list) {
        _set_contact(qs(summary.id),
                     ContactEntry{qs(summary.bio), qs(summary.avatar_id), summary.online});
    }
    _refresh_friends_list();
    _update_peer_header();
    _show_peer_avatar();
}

// Bubbles already on screen hold the avatar they were made with, so a changed one must be put into
// them. Other widgets, such as system notes, fail the cast and are passed over.
void MainWindow::_show_peer_avatar() {
    const ContactEntry* contact = active_peer ? find_contact(*active_peer) : nullptr;
    if (!contact) {
        return;
    }
    for (int i = 0; i < conversation_view->count(); ++i) {
        if (auto* bubble = qobject_cast<MessageBubble*>(conversation_view->widget_at(i))) {
            bubble->set_avatar(contact->avatar_id);
        }
    }
}

// The same rule as _set_contact(): a known id keeps its place and gets the new entry whole.
void MainWindow::_set_group(const QString& group_id, GroupEntry entry) {
    if (auto* existing = find_in(groups, group_id)) {
        *existing = std::move(entry);
    } else {
        groups.emplace_back(group_id, std::move(entry));
    }
}

QStringList MainWindow::_members(const std::vector<std::string>& members) {
    QStringList list;
    for (const auto& m : members) {
        list.append(qs(m));
    }
    return list;
}

void MainWindow::_handle_group_created(const GroupRecord& group) {
    const QString name = qs(group.name);
    const QString token = qs(group.invite_token);
    // The creator is the only member at first, so the list shows the group with "(1)".
    _set_group(group_key(group.id), GroupEntry{name, QStringList{user_id_}, token});
    _refresh_groups_list();
    notices->post(NoticeKind::Info, QStringLiteral("'") + name +
                                        QStringLiteral("' created. Invite link: ") +
                                        invite_link(token));
}

void MainWindow::_handle_group_joined(const GroupRecord& group,
                                      const std::vector<std::string>& members) {
    _set_group(group_key(group.id),
               GroupEntry{qs(group.name), _members(members), qs(group.invite_token)});
    _refresh_groups_list();
}

// Also called by the constructor with the groups known so far, so the same group may come more
// than once; its key makes the second time an update. Groups not in the list stay.
void MainWindow::_handle_groups_list(const std::vector<GroupRecord>& records) {
    for (const auto& group : records) {
        _set_group(group_key(group.id),
                   GroupEntry{qs(group.name), _members(group.members), qs(group.invite_token)});
    }
    _refresh_groups_list();
}

// Rebuilt from the table each time, so an item pointer from before is dead afterwards. A group
// "Team" with three members reads "# Team (3)"; since names may repeat, the click handler goes by
// the id in Qt::UserRole.
void MainWindow::_refresh_groups_list() {
    groups_list->clear();
    for (const auto& [id, entry] : groups) {
        auto* item =
            new QListWidgetItem(QStringLiteral("# ") + entry.name + QStringLiteral(" (") +
                                QString::number(entry.members.size()) + QStringLiteral(")"));
        item->setData(Qt::UserRole, id);
        groups_list->addItem(item);
    }
}

// ---- user actions ----

void MainWindow::_on_search_text_changed(const QString& text) {
    // Code points as the text stands, blanks included.
    if (text.toUcs4().size() >= 2) {
        // Counted in code points because a QString counts UTF-16 units: a single emoji such as
        // U+1F600 has size 2 there, yet is one character and starts no search.
        run_detached(session_.search_users(ss(text)), "search_users");
    } else {
        search_results_list->hide();
    }
}

void MainWindow::_on_search_result_clicked(QListWidgetItem* item) {
    // Nothing is added to the friends yet; that happens when the answer comes through
    // on_contact_added.
    run_detached(session_.add_contact(ss(item->data(Qt::UserRole).toString())), "add_contact");
    // Clearing emits textChanged, so _on_search_text_changed() runs with an empty text and starts
    // no search.
    search_input->clear();
    search_results_list->hide();
}

void MainWindow::_on_friend_clicked(QListWidgetItem* item) {
    _select_peer(item->data(Qt::UserRole).toString());
}

// Peer and group exclude each other, so the group is reset first. active_peer must be set before
// the header is updated, as that reads it and does nothing without one. The peer is marked as seen
// last, when its messages are on screen.
void MainWindow::_select_peer(const QString& peer) {
    active_group.reset();
    group_info_button->hide();
    active_peer = peer;
    _update_peer_header();
    composer_input->setEnabled(true);
    _rebuild_message_view();
    _mark_seen(peer);
}

// Called on a selection as well as after contact and presence news, so it must cope with no open
// peer and may run any number of times.
void MainWindow::_update_peer_header() {
    if (!active_peer) {
        return;
    }
    peer_name_lbl->setText(*active_peer);
    verify_button->setEnabled(true);
    _show_verified_mark();
    _show_safety_block();
    switch (presence_of(*active_peer)) {
    case Presence::Online:
        peer_sub_lbl->setText(QStringLiteral("Online"));
        break;
    case Presence::Offline:
        peer_sub_lbl->setText(QStringLiteral("Offline"));
        break;
    // Having heard nothing is told apart from offline, so the header claims no more than is known.
    case Presence::Unknown:
        peer_sub_lbl->setText(QStringLiteral("Presence unknown"));
        break;
    }
}

void MainWindow::_create_group_dialog() {
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, QStringLiteral("New Group"), QStringLiteral("Group name:"),
                              QLineEdit::Normal, QString(), &ok)
            .trimmed();
    // Cancelling and a name of blanks both end here without a call. The group appears in the list
    // only when on_group_created answers.
    if (ok && !name.isEmpty()) {
        run_detached(session_.create_group(ss(name)), "create_group");
    }
}

void MainWindow::_join_group_dialog() {
    bool ok = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Join Group"),
                                               QStringLiteral("Paste invite link/code:"),
                                               QLineEdit::Normal, QString(), &ok)
                             .trimmed();
    if (ok && !text.isEmpty()) {
        // A full invite link and a bare token both work.
        const QString token = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
        run_detached(session_.join_group(ss(token)), "join_group");
    }
}

void MainWindow::_on_group_clicked(QListWidgetItem* item) {
    // The id is the group_key() form that _refresh_groups_list() stored, ready for a lookup in
    // groups.
    _select_group(item->data(Qt::UserRole).toString());
}

} // namespace vesparo
