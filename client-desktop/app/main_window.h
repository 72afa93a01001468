#pragma once
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "call_router.h"
#include "delivery.h"
#include "history_entry.h"
#include "link_state.h"
#include "messages.h"
#include "ui_prefs.h"
#include "unread_counts.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace vesparo {

class CallDialog;
class ConversationView;
class GuiSession;
class HistoryPager;
class HistoryStore;
class Notifier;
class LinkIndicator;
class MessageBubble;
class NoticeBanner;
class NoticeStack;
class SafetyNumberDialog;
class SettingsDialog;
class VerificationAdapter;

// Invite links waiting for the link to the relay; a burst beyond is dropped.
inline constexpr size_t MAX_PENDING_INVITES = 16;

// Lines of each group conversation the window keeps in memory; the oldest go
// first, so that a busy group cannot grow the window without bound.
inline constexpr size_t MAX_GROUP_LINES_HELD = 2000;

// Incoming call windows not yet accepted, at most one per peer and this many
// in all: further offers are dropped, so that offers cannot flood the screen.
inline constexpr size_t MAX_PENDING_INCOMING_CALLS = 3;

// The one chat window of a signed-in user: sidebar (profile, search, friends,
// groups) and chat panel (header, conversation, composer). Its conversations
// come from the session's history, a few stored pages at a time; a session
// without one (anonymous) keeps what the window shows in memory for the
// window's lifetime.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Host part of invite links ("<host>/invite/<token>").
    static QString invite_host();

    // Shows the session's history (GuiSession::history()), which must outlive
    // the window, as the session does.
    MainWindow(GuiSession& session, QString invite_host = MainWindow::invite_host());
    ~MainWindow() override;

    // The session's history; nullptr when it has none (texts live in memory only).
    HistoryStore* history() const { return history_; }
    // Texts per loaded page, and pages held as widgets at most.
    static constexpr size_t HISTORY_PAGE = 50;
    static constexpr size_t HISTORY_PAGES_HELD = 4;
    // Loaded texts are still being turned into widgets (a slice per loop pass).
    bool showing_history() const { return !pending_above_.empty() || !pending_below_.empty(); }

    // Where notifications go (default: the desktop's, made on first use).
    void set_notifier(std::unique_ptr<Notifier> notifier);
    bool show_previews() const { return prefs_.show_previews; }
    // Stored on this computer for the user (not for an anonymous session).
    void set_show_previews(bool on);

    int64_t unread_of(const QString& peer) const { return unread_.of(peer); }
    int64_t unread_total() const { return unread_.total(); }
    // The contact's context menu ("Delete conversation"); the caller owns it.
    QMenu* contact_menu(const QString& peer);

    struct ContactEntry {
        QString bio;
        QString avatar_id;
        bool online = false;
        // False until the relay reported this contact's presence since the link
        // last came up; the list then shows the presence as unknown.
        bool presence_known = true;
    };
    enum class Presence { Unknown, Online, Offline };
    struct GroupEntry {
        QString name;
        QStringList members;
        QString invite_token;
    };
    struct HistoryEntry {
        QString sender;
        QString text;
        bool mine = false;
        // Own texts with a delivery state: the outbox's ID (a window-made one
        // for a text the outbox never took), the state and the failure reason.
        QString outgoing_id{};
        std::optional<DeliveryState> delivery{};
        QString reason{};
        bool in_outbox = false;
        // Drawn from the session's report before its history row was written;
        // the stored row takes its place once it is.
        bool unstored = false;
    };
    // Models, in first-added order.
    std::optional<QString> active_peer;
    std::vector<std::pair<QString, ContactEntry>> contacts;
    std::vector<std::pair<QString, GroupEntry>> groups;

    QLabel* my_avatar_lbl = nullptr;
    QLabel* my_bio_lbl = nullptr;
    QLineEdit* search_input = nullptr;
    QListWidget* search_results_list = nullptr;
    QListWidget* friends_list = nullptr;
    // Friends list items: Qt::UserRole holds the user ID, this role whether the
    // contact carries the verified mark.
    static constexpr int VERIFIED_ROLE = Qt::UserRole + 1;
    QListWidget* groups_list = nullptr;
    QLabel* peer_name_lbl = nullptr;
    QLabel* peer_sub_lbl = nullptr;
    // The header's verified mark (hidden unless the open peer is verified) and
    // its "Verify…" action.
    QLabel* peer_verified_lbl = nullptr;
    QPushButton* verify_button = nullptr;
    QScrollArea* messages_scroll = nullptr;
    ConversationView* conversation_view = nullptr;
    QVBoxLayout* messages_layout = nullptr;
    QLineEdit* composer_input = nullptr;
    // The composer's Send; with the quick reactions disabled while sending to
    // the open peer is blocked.
    QPushButton* send_button = nullptr;
    // Shown while the open peer's changed safety number blocks sending: the
    // message, "Verify…" and "Accept the new number".
    NoticeBanner* safety_banner = nullptr;
    QPushButton* safety_verify_button = nullptr;
    QPushButton* accept_number_button = nullptr;
    LinkIndicator* link_indicator = nullptr;
    NoticeStack* notices = nullptr;

    QString invite_link(const QString& token) const;
    const ContactEntry* find_contact(const QString& user_id) const;
    const GroupEntry* find_group(const QString& group_id) const;
    // The texts of a conversation, oldest first, notes left out: the newest
    // HISTORY_PAGE stored ones (with a history), then those the outbox never
    // took. Empty for a conversation the window does not know.
    std::vector<HistoryEntry> conversation_of(const QString& peer) const;
    // What the friends list and header show: unknown while the link is not up.
    Presence presence_of(const QString& user_id) const;

    // Hook handlers.
    void _handle_incoming_message(const QString& peer, const QString& text, bool mine);
    void _add_system_note(const QString& peer, const QString& text);
    void _handle_presence(const QString& user_id, bool online);
    void _handle_search_results(const std::vector<UserSummary>& results);
    void _handle_contacts_list(const std::vector<UserSummary>& contacts_in);
    void _handle_contact_added(const UserSummary& summary, bool online);
    void _handle_group_created(const GroupRecord& group);
    void _handle_group_joined(const GroupRecord& group, const std::vector<std::string>& members);
    void _handle_groups_list(const std::vector<GroupRecord>& records);
    void _handle_link_state(const LinkStatus& status);
    void _handle_outgoing(const OutgoingText& text);
    void _handle_delivery(const DeliveryUpdate& update);
    // The peer's identity keys changed: the note, the cleared mark, the banner.
    void _handle_safety_number_changed(const QString& peer);
    // Texts still in the outbox from an earlier run, shown in their conversations.
    void _show_outbox(const std::vector<OutgoingText>& texts);

    // User actions.
    void _open_settings();
    // An invite link from outside (invite_link.h): its group is joined now, or
    // once the link to the relay is up. False for a link of another kind
    // (refused with a notice) or when too many wait already.
    bool open_invite_link(const QString& link);
    void _join_pending_invites();
    std::vector<QString> pending_invites_;
    // Our own profile as the relay keeps it: the sidebar and an open profile dialog.
    void _handle_own_profile(const UserSummary& profile);
    void _ask_own_profile();
    // get_profile requests on the current link not answered yet.
    int profile_asks_ = 0;
    QPointer<SettingsDialog> settings_dialog_;
    void _on_search_text_changed(const QString& text);
    void _on_search_result_clicked(QListWidgetItem* item);
    void _on_friend_clicked(QListWidgetItem* item);
    void _create_group_dialog();
    void _join_group_dialog();
    void _on_group_clicked(QListWidgetItem* item);
    void _send_message();
    void _send_quick_reaction(const QString& emoji);
    void _select_peer(const QString& peer);
    // "Retry" on a failed own text.
    void _retry_outgoing(const QString& peer, const QString& id);
    // Asks first; true when the conversation was deleted.
    bool _delete_conversation_asking(const QString& peer);
    void _delete_conversation(const QString& peer);
    // Scrolling to either end of the conversation loads further stored texts.
    void _load_older();
    void _load_newer();
    // Call routing: the voice-call button, the session's call signals, and the
    // call windows opened here that have not finished, in the order opened.
    void _open_call();
    void _handle_rtc_signal(const QString& kind, const QString& from_user, const QString& payload);
    std::vector<QPointer<CallDialog>> _open_call_dialogs;
    // Decides where each call signal goes; the open call windows are its calls.
    std::unique_ptr<CallRouter> call_router_;

    // "Verify…": the safety number dialog of the open conversation (one at a
    // time), what its camera scan opens (empty: the first camera), and whether
    // a contact carries the verified mark.
    void _open_verify();
    QPointer<SafetyNumberDialog> verify_dialog;
    QString verify_camera_source;
    bool verified_mark(const QString& peer) const;
    // "Accept the new number" on the banner.
    void _accept_safety_number();

    // Group conversations (main_window_groups.cpp), kept in memory while the
    // window lives. One is open instead of a one-to-one conversation.
    struct GroupLine {
        QString sender;
        QString text;
        bool mine = false;
        // A note ("PEER joined the group") rather than a text.
        bool note = false;
    };
    std::optional<QString> active_group;
    // The header's "Members…" while a group is open: its members and invite link.
    QPushButton* group_info_button = nullptr;
    // The lines of a group conversation, oldest first; nullptr when none yet.
    const std::vector<GroupLine>* group_lines(const QString& group_id) const;
    void _handle_group_message(const QString& group_id, const QString& sender, const QString& text);
    void _handle_group_member_joined(const QString& group_id, const QString& user_id);
    void _handle_group_member_left(const QString& group_id, const QString& user_id);
    // We left the group: it goes from the list, with its conversation.
    void _handle_group_left(const QString& group_id);
    void _select_group(const QString& group_id);
    void _show_group_info();

    // The string form of a group record's scalar ID, the key of `groups`.
    static QString group_key(const Json& id);

protected:
    void changeEvent(QEvent* event) override;

private:
    void _use_history(HistoryStore* history);
    void _build_ui();
    void _set_hooks();
    // A call window (the call engine loads with the first); a banner when calls
    // cannot be made.
    void _open_call_window(const QString& peer, const QString& offer_payload);
    void _show_call_dialog(CallDialog* dialog);
    void _make_call_router();
    QWidget* _build_sidebar();
    QWidget* _build_chat_panel();
    static QLabel* _section_label(const QString& text);
    void _insert_message_widget(QWidget* widget);
    MessageBubble* _make_bubble(const QString& peer, const HistoryEntry& entry);
    MessageBubble* _shown_bubble(const QString& id) const;
    HistoryEntry* _find_outgoing(const QString& peer, const QString& id);
    void _show_delivery(const QString& peer, HistoryEntry& entry);
    void _add_own_entry(const QString& peer, HistoryEntry entry);
    void _add_unstored(const QString& peer, const OutgoingText& text);
    // Drops the unstored texts whose rows are written now, and their bubbles.
    void _settle_unstored(const QString& peer);
    bool _is_settled(const HistoryEntry& entry) const;
    void _ensure_contact(const QString& peer, bool presence_known);
    void _scroll_to_bottom();
    void _update_peer_header();
    void _show_verified_mark();
    void _store_verified(const QString& peer, bool verified);
    QWidget* _build_safety_banner();
    // Shows or hides the banner and enables sending, as the open peer's block stands.
    void _show_safety_block();
    // A send refused because of a changed number: the banner says why, and the
    // text goes back to an empty composer.
    void _show_send_refused(const QString& peer, const QString& text, const QString& reason);
    bool _sending_blocked(const QString& peer) const;
    // The open conversation's bubbles show the peer's avatar as now known.
    void _show_peer_avatar();
    void _rebuild_message_view();
    void _show_stored_page();
    // Turns the nearest slice of pending_above_ into widgets; the rest follows
    // on the next passes of the event loop.
    void _show_pending_above();
    void _show_pending_below();
    // Drop the oldest (newest) n entries shown or still pending.
    void _drop_top(size_t n);
    void _drop_bottom(size_t n);
    // Shows what the history stored for the open conversation since the last look.
    void _show_stored_news(const QString& peer);
    QWidget* _stored_widget(const vesparo::HistoryEntry& entry);
    HistoryEntry _shown_entry(const vesparo::HistoryEntry& entry) const;
    // The history keeps an own text's state, not why it failed: the window
    // remembers the reasons it was told while it lives.
    void _note_failure(const QString& id, DeliveryState state, const QString& reason);
    QString _note_text(const vesparo::HistoryEntry& entry) const;
    // Whether the user sees this conversation now (open in the active window).
    bool _viewing(const QString& peer) const;
    void _mark_seen(const QString& peer);
    void _count_incoming(const QString& peer);
    void _show_unread();
    void _notify_incoming(const QString& peer, const QString& text);
    // A notification of an incoming call from `peer` (its window rings meanwhile).
    void _notify_call(const QString& peer);
    std::filesystem::path _prefs_path() const;
    void _refresh_friends_list();
    void _refresh_groups_list();
    void _set_contact(const QString& user_id, ContactEntry entry);
    void _set_group(const QString& group_id, GroupEntry entry);
    std::vector<HistoryEntry>& _history(const QString& peer);
    static QStringList _members(const std::vector<std::string>& members);

    QCoro::Task<> _send_async(QString peer, QString text);
    GroupEntry* _group_entry(const QString& group_id);
    void _add_group_line(const QString& group_id, GroupLine line);
    QWidget* _group_line_widget(const GroupLine& line) const;
    void _show_group_header(const QString& group_id);
    void _send_group_text(const QString& group_id, const QString& text);
    QCoro::Task<> _send_group_async(QString group_id, QString text);
    QCoro::Task<> _retry_async(QString peer, QString id);

    GuiSession& session_;
    QString invite_host_;
    QString user_id_;
    LinkState link_state_ = LinkState::Connecting;
    // Numbers the texts whose send failed before the outbox took them.
    int unsent_counter_ = 0;
    HistoryStore* history_ = nullptr;
    // Per conversation, in first-added order: every text without a history;
    // with one, only those the outbox never took.
    std::vector<std::pair<QString, std::vector<HistoryEntry>>> chat_history_;
    // Per group, in first-added order.
    std::vector<std::pair<QString, std::vector<GroupLine>>> group_lines_;
    // Why own texts failed, by outgoing ID (a failed text stays in the outbox,
    // which bounds the number).
    QHash<QString, QString> failure_reasons_;
    std::unique_ptr<HistoryPager> pager_;
    // Loaded texts above the view that are not widgets yet, oldest first.
    std::vector<vesparo::HistoryEntry> pending_above_;
    // Loaded texts below the view that are not widgets yet, oldest first.
    std::vector<vesparo::HistoryEntry> pending_below_;
    UnreadCounts unread_;
    std::unique_ptr<Notifier> notifier_;
    UiPrefs prefs_;
    std::unique_ptr<VerificationAdapter> verification_;
    std::vector<QPushButton*> reaction_buttons_;
    // Our own avatar as the relay last told it or as last saved from this window.
    QString my_avatar_id_ = QStringLiteral("default");
};

} // namespace vesparo
