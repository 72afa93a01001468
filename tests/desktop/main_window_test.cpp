/*
 * Drives main windows and settings dialogs in one process and checks what they show and which
 * frames they send. In the window tests, clients sign in through a session, act by setting inputs,
 * calling slots or emitting list signals, and then wait, because the answers from the relay arrive
 * through the event loop. The proxy's frame record is the evidence for what left a client; widget
 * texts and conversation_of are the evidence for what the user sees. Checks that something did not
 * happen settle first, so that a late frame or box would still be counted. The dialog tests at the
 * end use a session that is not connected. A window refers to its session, so it has to be
 * destroyed first.
 */
#include "desktop_harness.h"
#include "history_store.h"
#include "main_window.h"
#include "message_bubble.h"
#include "notice_banner.h"
#include "session.h"
#include "session_history.h"
#include "settings_dialog.h"
#include "system_note.h"

#include <QApplication>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace vesparo::test {
namespace {

const QString INVITE_HOST = QStringLiteral("https://invite.test");

// One signed-up user with an open main window.
struct Client {
    std::string id;
    // Declared before the window, so that plain destruction also takes the window down first; the
    // window is built on a reference to this session.
    std::unique_ptr<GuiSession> session;
    std::unique_ptr<MainWindow> window;

    // Same order as destruction: window, then session. Resetting an empty pointer does nothing, so
    // closing a client twice, or one that was not opened, is fine. The id stays, which lets a test
    // sign the same user in again.
    void close() {
        window.reset();
        session.reset();
    }
};

// The clients live in the fixture and not in the test bodies, so TearDown can close them in the
// right order even when a fatal assertion leaves a test early.
class MainWindowTest : public testing::Test {
protected:
    // Assign the result to a client that is empty or closed: move assignment replaces the session
    // before the window, so a window still open there would outlive its session for a moment.
    Client open(const std::string& prefix) {
        Client c;
        c.id = fresh_id(prefix);
        c.session = connect_user(c.id);
        // If signing in fails, the window stays null too. That is why the tests check the window
        // first and need no separate check of the session.
        if (c.session) {
            c.window = std::make_unique<MainWindow>(*c.session, INVITE_HOST);
            c.window->show();
            // The link is up once connect_user returned; the window learns it
            // from the session's report (a no-op when it already knew).
            c.session->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
            // Waits for the window's own opening request, so a test starts from a window that has
            // already reacted to the link and its first frames do not mix with the test's.
            wait_until([&] { return env().proxy->frames_of(c.id, "list_groups").size() == 1; });
        }
        // Moved out, since the unique_ptr members make a client move-only. The id is set even when
        // the session is null.
        return c;
    }
    static DesktopEnv& env() { return desktop_env(); }

    // Texts in row order, so one comparison covers the count, the order and the wording of a list.
    static QStringList items(QListWidget* list) {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) {
            out << list->item(i)->text();
        }
        return out;
    }

    // Message widgets of the open conversation, without the trailing stretch.
    static std::vector<QWidget*> message_widgets(MainWindow& w) {
        std::vector<QWidget*> out;
        // The bound i + 1 < count leaves out the last layout item, the stretch. With three items
        // it visits 0 and 1; with an empty layout 1 < 0 is false, so nothing is read.
        for (int i = 0; i + 1 < w.messages_layout->count(); ++i) {
            QWidget* widget = w.messages_layout->itemAt(i)->widget();
            // A layout item that is a spacer or a nested layout has no widget and returns null
            // here.
            if (widget) {
                out.push_back(widget);
            }
        }
        return out;
    }

    static void select(Client& c, const std::string& peer) {
        QListWidget* list = c.window->friends_list;
        for (int i = 0; i < list->count(); ++i) {
            // Matches on the id in UserRole, because the visible text also holds presence and
            // avatar symbols and sometimes an unread count.
            if (list->item(i)->data(Qt::UserRole).toString() == QString::fromStdString(peer)) {
                // Emits the signal itself instead of simulating a mouse click, so the handler runs
                // before this line ends. Returning at once means that neither the item nor the
                // loop count is used after the handler has had a chance to change the list.
                emit list->itemClicked(list->item(i));
                return;
            }
        }
        // Records the failure without stopping the test, so the checks that follow in the caller
        // still run and may fail as a consequence.
        ADD_FAILURE() << peer << " is not in the friends list of " << c.id;
    }

    // Alice searches for bob and adds him from the results.
    static void add_contact(Client& alice, const Client& bob) {
        // Setting the text triggers the search by itself. The ASSERT macros below return from this
        // helper and not from the calling test, which carries on with its next line.
        alice.window->search_input->setText(QString::fromStdString(bob.id));
        ASSERT_TRUE(wait_until([&] { return alice.window->search_results_list->count() > 0; }));
        // Takes the first row, which relies on the full id as the query putting bob on top.
        emit alice.window->search_results_list->itemClicked(
            alice.window->search_results_list->item(0));
        // The click only sends the request; the contact exists in the window once the relay has
        // answered, and callers select it right afterwards.
        ASSERT_TRUE(
            wait_until([&] { return alice.window->find_contact(QString::fromStdString(bob.id)); }));
    }

    void TearDown() override {
        // Runs after failed tests as well. Unopened clients hold null pointers, for which close()
        // does nothing.
        for (auto* c : {&a_, &b_, &c_}) {
            c->close();
        }
    }

    Client a_, b_, c_;
};

TEST_F(MainWindowTest, SearchSendsOnlyFromTwoCharactersExactlyAsTyped) {
    a_ = open("searcher");
    ASSERT_TRUE(a_.window);
    // One character is below the limit, so this must send nothing. The next query, a space and the
    // letter, has two characters and must go out with the space kept, which shows that the length
    // is counted before any trimming.
    a_.window->search_input->setText(QStringLiteral("q"));
    a_.window->search_input->setText(QStringLiteral(" q"));
    ASSERT_TRUE(wait_until([&] { return !env().proxy->frames_of(a_.id, "search_users").empty(); }));
    a_.window->search_input->setText(QStringLiteral("qz"));
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "search_users").size() == 2; }));
    // The wait above ends as soon as two frames are there; settling gives a surplus third frame
    // time to appear before the count is checked.
    settle();
    const auto frames = env().proxy->frames_of(a_.id, "search_users");
    ASSERT_EQ(frames.size(), 2u);
    // Frames leave in order: had "q" been sent, it would have come first.
    EXPECT_EQ(frames[0].dump(), R"({"type":"search_users","query":" q"})");
    EXPECT_EQ(frames[1].dump(), R"({"type":"search_users","query":"qz"})");
    EXPECT_TRUE(a_.window->search_results_list->isHidden());
}

TEST_F(MainWindowTest, AddContactFromSearchResults) {
    a_ = open("alice");
    b_ = open("bob");
    ASSERT_TRUE(a_.window && b_.window);
    const QString bob = QString::fromStdString(b_.id);
    a_.window->search_input->setText(bob);
    ASSERT_TRUE(wait_until([&] { return a_.window->search_results_list->count() > 0; }));
    EXPECT_TRUE(a_.window->search_results_list->isVisible());
    // A result row is the avatar symbol, two spaces and the id. The bare id is kept in UserRole,
    // which is what a click can use.
    EXPECT_EQ(items(a_.window->search_results_list),
              QStringList{QStringLiteral("\U0001F642  ") + bob});
    EXPECT_EQ(a_.window->search_results_list->item(0)->data(Qt::UserRole).toString(), bob);

    emit a_.window->search_results_list->itemClicked(a_.window->search_results_list->item(0));
    // Checked without waiting: the handler clears the search and hides the results itself, before
    // the relay has answered the add request.
    EXPECT_TRUE(a_.window->search_input->text().isEmpty());
    EXPECT_TRUE(a_.window->search_results_list->isHidden());
    ASSERT_TRUE(wait_until([&] { return a_.window->friends_list->count() == 1; }));
    // A friends row puts the presence symbol before the avatar. It is green here because bob is
    // connected while he is being added.
    EXPECT_EQ(items(a_.window->friends_list),
              QStringList{QStringLiteral("\U0001F7E2 \U0001F642 ") + bob});
    const auto adds = env().proxy->frames_of(a_.id, "add_contact");
    ASSERT_EQ(adds.size(), 1u);
    // Compares the dumped JSON as a string, so the order of the keys and the absence of extra
    // fields are checked too.
    EXPECT_EQ(adds[0].dump(), R"({"type":"add_contact","contact_id":")" + b_.id + R"("})");
}

TEST_F(MainWindowTest, PresenceSwitchesHeaderBetweenOnlineAndOffline) {
    a_ = open("watcher");
    b_ = open("comesgoes");
    ASSERT_TRUE(a_.window && b_.window);
    add_contact(a_, b_);
    select(a_, b_.id);
    EXPECT_EQ(a_.window->peer_name_lbl->text(), QString::fromStdString(b_.id));
    EXPECT_EQ(a_.window->peer_sub_lbl->text(), QStringLiteral("Online"));
    EXPECT_TRUE(a_.window->composer_input->isEnabled());

    // Ends bob's session along with his window. The watcher's header has to change from a relay
    // report, since nothing is clicked in that window.
    b_.close();
    ASSERT_TRUE(
        wait_until([&] { return a_.window->peer_sub_lbl->text() == QStringLiteral("Offline"); }));
    EXPECT_EQ(items(a_.window->friends_list),
              QStringList{QStringLiteral("\u26AA \U0001F642 ") + QString::fromStdString(b_.id)});

    // Signs in the id that bob already had. No window is made, as being connected is enough for
    // the watcher to see him online.
    b_.session = connect_user(b_.id, false);
    ASSERT_TRUE(b_.session);
    ASSERT_TRUE(
        wait_until([&] { return a_.window->peer_sub_lbl->text() == QStringLiteral("Online"); }));
}

TEST_F(MainWindowTest, TextsBetweenTwoWindowsShowAsBubblesInOrder) {
    a_ = open("talker");
    b_ = open("listener");
    ASSERT_TRUE(a_.window && b_.window);
    const QString alice = QString::fromStdString(a_.id);
    const QString bob = QString::fromStdString(b_.id);
    add_contact(a_, b_);
    select(a_, b_.id);

    // The spaces around the text are there to be trimmed: the bubbles and bob's copy below read
    // "hello bob".
    a_.window->composer_input->setText(QStringLiteral("  hello bob  "));
    a_.window->_send_message();
    EXPECT_TRUE(a_.window->composer_input->text().isEmpty());

    // Bob never added alice: her first text adds her as an online friend.
    ASSERT_TRUE(wait_until([&] { return !b_.window->conversation_of(alice).empty(); }));
    // Checked before the dereferences in the next lines, since find_contact returns a pointer that
    // is null for an unknown id.
    ASSERT_NE(b_.window->find_contact(alice), nullptr);
    EXPECT_TRUE(b_.window->find_contact(alice)->online);
    EXPECT_EQ(b_.window->find_contact(alice)->avatar_id, QStringLiteral("default"));
    // Her text is unread until bob opens the conversation.
    EXPECT_EQ(items(b_.window->friends_list), QStringList{QStringLiteral("\U0001F7E2 \U0001F642 ") +
                                                          alice + QStringLiteral("  (1)")});

    // Bob has to open the conversation before he replies, because the composer sends to the
    // selected peer.
    select(b_, a_.id);
    b_.window->composer_input->setText(QStringLiteral("hi alice"));
    b_.window->_send_message();
    // The size reaches 2 when bob's reply arrives; alice's own text is the other entry.
    ASSERT_TRUE(wait_until([&] { return a_.window->conversation_of(bob).size() == 2; }));

    const auto bubbles = message_widgets(*a_.window);
    ASSERT_EQ(bubbles.size(), 2u);
    // qobject_cast gives null for a widget of another class, such as a system note, so the check
    // below also proves that both rows are message bubbles.
    auto* first = qobject_cast<MessageBubble*>(bubbles[0]);
    auto* second = qobject_cast<MessageBubble*>(bubbles[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->text_label()->text(), QStringLiteral("hello bob"));
    EXPECT_TRUE(first->mine());
    EXPECT_EQ(second->text_label()->text(), QStringLiteral("hi alice"));
    EXPECT_FALSE(second->mine());
    const auto history = a_.window->conversation_of(bob);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].sender, alice);
    EXPECT_EQ(history[1].sender, bob);

    // Bob's view: the stored note that the session began, alice's text, then his own.
    const auto bob_view = message_widgets(*b_.window);
    // Three widgets for two texts: the session note is drawn on the receiving side, while the
    // sender's view above holds just the two bubbles. Code that counts widgets has to allow for
    // such notes.
    ASSERT_EQ(bob_view.size(), 3u);
    ASSERT_NE(qobject_cast<SystemNote*>(bob_view[0]), nullptr);
    EXPECT_EQ(bob_view[0]->findChild<QLabel*>()->text(),
              QStringLiteral("Session established with ") + alice);
    EXPECT_EQ(qobject_cast<MessageBubble*>(bob_view[1])->text_label()->text(),
              QStringLiteral("hello bob"));
    EXPECT_EQ(qobject_cast<MessageBubble*>(bob_view[2])->text_label()->text(),
              QStringLiteral("hi alice"));
}

// An own text is drawn from the session's report, before its history row is
// written (that waits until the envelope is out); the stored row then takes the
// bubble's place: one bubble per text, in order, through replies and a reload.
TEST_F(MainWindowTest, OwnTextIsDrawnFromItsReportAndItsStoredRowTakesOver) {
    a_ = open("drawer");
    b_ = open("reader");
    ASSERT_TRUE(a_.window && b_.window);
    const QString alice = QString::fromStdString(a_.id);
    const QString bob = QString::fromStdString(b_.id);
    add_contact(a_, b_);
    select(a_, b_.id);
    a_.window->composer_input->setText(QStringLiteral("one"));
    a_.window->_send_message();
    // The first text is delivered before the hook is replaced, so the reports below cover "two"
    // and "three" and the widget counts start from one bubble.
    ASSERT_TRUE(wait_until([&] { return b_.window->conversation_of(alice).size() == 1; }));

    // What held while one report was handled: whether the history row was still to be written,
    // taken before the window draws, and the number of widgets, taken right after it has drawn.
    struct AtReport {
        bool due = false;
        size_t widgets = 0;
    };
    std::vector<AtReport> reports;
    // Keeps the window's own handler, so that the replacement can call it; without that call no
    // bubble would be drawn from the report.
    auto draw = a_.session->on_outgoing;
    a_.session->on_outgoing = [&](const OutgoingText& text) {
        // Read before draw() runs, so the value shows the state in which the report arrived,
        // whatever the drawing does.
        AtReport r{a_.session->history_write_due(text.id), 0};
        draw(text);
        r.widgets = message_widgets(*a_.window).size();
        reports.push_back(r);
    };
    // No waiting between the two sends, so the second text is sent while the first may still be on
    // its way.
    for (const char* text : {"two", "three"}) {
        a_.window->composer_input->setText(QString::fromLatin1(text));
        a_.window->_send_message();
    }
    // There is no wait before this check: the report has to come from within _send_message itself,
    // not from a later turn of the event loop.
    ASSERT_EQ(reports.size(), 2u);
    // Index i belongs to text i + 2, and the view then holds i + 2 bubbles. For i = 0 that is
    // "two" with 2 widgets, for i = 1 "three" with 3.
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_TRUE(reports[i].due) << "text " << i + 2 << " was stored before its report";
        EXPECT_EQ(reports[i].widgets, i + 2) << "text " << i + 2 << " was not drawn at once";
    }
    // Bob has three texts here although his view may also hold a note: conversation_of counts
    // texts and leaves notes out.
    ASSERT_TRUE(wait_until([&] { return b_.window->conversation_of(alice).size() == 3; }));
    select(b_, a_.id);
    b_.window->composer_input->setText(QStringLiteral("four"));
    b_.window->_send_message();
    ASSERT_TRUE(wait_until([&] { return a_.window->conversation_of(bob).size() == 4; }));

    const QStringList expected{QStringLiteral("one"), QStringLiteral("two"),
                               QStringLiteral("three"), QStringLiteral("four")};
    // What is on screen, read from the widgets. Its counterpart below reads what the window keeps,
    // so a bubble drawn twice and an entry stored twice can be told apart.
    auto texts_shown = [&] {
        QStringList out;
        for (QWidget* w : message_widgets(*a_.window)) {
            if (auto* bubble = qobject_cast<MessageBubble*>(w)) {
                out << bubble->text_label()->text();
            }
        }
        return out;
    };
    auto texts_kept = [&] {
        QStringList out;
        for (const auto& entry : a_.window->conversation_of(bob)) {
            out << entry.text;
        }
        return out;
    };
    EXPECT_EQ(texts_shown(), expected);
    EXPECT_EQ(texts_kept(), expected);
    // The relay took them: the stored bubbles say so.
    ASSERT_TRUE(wait_until([&] {
        // Checks the size before taking begin() + 3, which would run past the end of a shorter
        // list. The first three bubbles are alice's own; the fourth is bob's and is left out of
        // the delivery check.
        const auto widgets = message_widgets(*a_.window);
        return widgets.size() == 4 &&
               std::all_of(widgets.begin(), widgets.begin() + 3, [](QWidget* w) {
                   auto* bubble = qobject_cast<MessageBubble*>(w);
                   return bubble && bubble->delivery() == DeliveryState::Sent;
               });
    }));
    // Read again from the history alone: still one bubble per text.
    a_.window->_select_peer(bob);
    // Compared directly after selecting the peer, so the rebuilt view has to be complete when that
    // call returns.
    EXPECT_EQ(texts_shown(), expected);
    EXPECT_EQ(texts_kept(), expected);
}

// The session's report of an envelope it could not decrypt shows as a note in
// the sender's conversation, next to the other texts.
TEST_F(MainWindowTest, UndecryptableMessageShowsAsANoteWithTheSender) {
    a_ = open("victim");
    ASSERT_TRUE(a_.window);
    // The window installs this hook on the session. An empty hook would make the direct call below
    // throw instead of failing with a readable message.
    ASSERT_TRUE(a_.session->on_undecryptable);
    ASSERT_NE(a_.session->history(), nullptr);
    // As the session reports it: the note is in the history first.
    auto undecryptable = [&](const std::string& peer) {
        // A fresh envelope id for each note, so the two notes are not taken for one and the same.
        auto note = note_entry(peer, NoteType::Undecryptable, fresh_id("envelope"));
        ASSERT_TRUE(note);
        a_.session->history()->append(*note);
        a_.session->on_undecryptable(peer);
    };
    // Opens the conversation by id. The helper that clicks a row would fail here, as this peer is
    // not in the friends list.
    a_.window->_select_peer(QStringLiteral("mallory"));
    undecryptable("mallory");
    undecryptable("trudy"); // another conversation: not shown here
    const auto widgets = message_widgets(*a_.window);
    // One widget, not two: the note for the other peer went into that peer's conversation and did
    // not touch the open view.
    ASSERT_EQ(widgets.size(), 1u);
    ASSERT_NE(qobject_cast<SystemNote*>(widgets[0]), nullptr);
    EXPECT_EQ(widgets[0]->findChild<QLabel*>()->text(),
              QStringLiteral("A message from mallory could not be decrypted."));
}

TEST_F(MainWindowTest, QuickReactionNeedsAPeerAndBlankComposerSendsNothing) {
    a_ = open("reactor");
    b_ = open("reacted");
    ASSERT_TRUE(a_.window && b_.window);
    // No peer is selected yet, so this reaction has no receiver and must be dropped. It is a
    // different symbol from the one sent later, so a leak could be recognised.
    a_.window->_send_quick_reaction(QStringLiteral("\U0001F44D"));
    add_contact(a_, b_);
    select(a_, b_.id);
    a_.window->composer_input->setText(QStringLiteral("   "));
    a_.window->_send_message();
    // A blank text is refused and left in the composer, whereas a successful send empties it.
    EXPECT_EQ(a_.window->composer_input->text(), QStringLiteral("   "));
    a_.window->_send_quick_reaction(QStringLiteral("\u2764\uFE0F"));
    const QString alice = QString::fromStdString(a_.id);
    ASSERT_TRUE(wait_until([&] { return !b_.window->conversation_of(alice).empty(); }));
    // The heart is the last thing sent. Once it has arrived, settling leaves time for a stray
    // blank message, and the count of exactly one then rules it out.
    settle();
    ASSERT_EQ(b_.window->conversation_of(alice).size(), 1u);
    EXPECT_EQ(b_.window->conversation_of(alice).at(0).text, QStringLiteral("\u2764\uFE0F"));
}

// Neither the relay's error nor the failed send opens a box: the error shows as
// a banner, the text as a failed bubble with the reason.
TEST_F(MainWindowTest, SendToUnknownUserShowsErrorBannerAndFailedBubble) {
    a_ = open("lonely");
    ASSERT_TRUE(a_.window);
    const QString ghost = QString::fromStdString(fresh_id("ghost"));
    a_.window->_select_peer(ghost);
    // Records message boxes that open from here on. The test needs its list to stay empty.
    BoxCloser closer;
    a_.window->composer_input->setText(QStringLiteral("anyone there?"));
    a_.window->_send_message();
    auto history = [&] { return a_.window->conversation_of(ghost); };
    // Tests for an empty history first, since back() on an empty container is undefined. The entry
    // may exist before it is marked as failed, so the wait is for the state and not just for the
    // entry.
    ASSERT_TRUE(wait_until(
        [&] { return !history().empty() && history().back().delivery == DeliveryState::Failed; }));
    const auto entry = history().back();
    EXPECT_EQ(entry.text, QStringLiteral("anyone there?"));
    EXPECT_TRUE(entry.mine);
    // Looks for a part of the reason here, while the banner below is compared in full: the two
    // texts need not be worded alike.
    EXPECT_TRUE(entry.reason.contains(QStringLiteral("unknown user")))
        << entry.reason.toStdString();
    // The relay's reason reaches the error hook as well.
    ASSERT_TRUE(wait_until([&] { return !a_.window->notices->banners().empty(); }));
    const auto banners = a_.window->notices->banners();
    // Exactly one, so the failed send adds no second banner next to the relay's error.
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0]->kind(), NoticeKind::Error);
    EXPECT_EQ(banners[0]->text(), QStringLiteral("no prekey bundle: unknown user"));
    EXPECT_TRUE(closer.boxes.empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    const auto widgets = message_widgets(*a_.window);
    ASSERT_EQ(widgets.size(), 1u);
    auto* bubble = qobject_cast<MessageBubble*>(widgets[0]);
    ASSERT_NE(bubble, nullptr);
    EXPECT_EQ(bubble->delivery(), DeliveryState::Failed);
    EXPECT_TRUE(bubble->retry_button()->isVisible());
    EXPECT_EQ(bubble->reason_label()->text(), entry.reason);
}

TEST_F(MainWindowTest, TextsBeforeTheWindowAreShownWhenItOpens) {
    a_ = open("early-sender");
    ASSERT_TRUE(a_.window);
    b_.id = fresh_id("late-window");
    // Connected without open(), which would also create a window; here the text must arrive while
    // the user has none.
    b_.session = connect_user(b_.id);
    ASSERT_TRUE(b_.session);
    a_.window->_select_peer(QString::fromStdString(b_.id));
    a_.window->composer_input->setText(QStringLiteral("before your window"));
    a_.window->_send_message();
    // This shows only that the sender has stored the text. The pause after it gives the relay time
    // to hand it to the other session.
    ASSERT_TRUE(wait_until(
        [&] { return a_.window->conversation_of(QString::fromStdString(b_.id)).size() == 1; }));
    settle(300ms);

    // The history is read straight after construction, without waiting, so the window has to load
    // what the session already holds while it is being built.
    b_.window = std::make_unique<MainWindow>(*b_.session, INVITE_HOST);
    const auto history = b_.window->conversation_of(QString::fromStdString(a_.id));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.at(0).text, QStringLiteral("before your window"));
    EXPECT_FALSE(history.at(0).mine);
}

TEST_F(MainWindowTest, GroupCreatedBannerAndJoinWithFullInviteLink) {
    a_ = open("founder");
    b_ = open("joiner");
    ASSERT_TRUE(a_.window && b_.window);

    std::vector<BoxSeen> boxes;
    {
        // Must be in place before the slot is called: the dialog is answered by this callback, and
        // the slot waits for that answer.
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                boxes.push_back({input->windowTitle(), input->labelText()});
                // The padding has to be trimmed; the create_group frame and the banner below carry
                // the bare name.
                input->setTextValue(QStringLiteral("  Book Club  "));
                input->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                // No message box is expected. If one did open, it would be noted and dismissed, so
                // the test would fail on the box count instead of hanging.
                boxes.push_back({box->windowTitle(), box->text()});
                box->done(QMessageBox::Ok);
            }
        });
        a_.window->_create_group_dialog();
        ASSERT_TRUE(wait_until([&] { return a_.window->groups.size() == 1; }));
        // Still inside the watcher's scope, so a box that opens late is recorded as well.
        settle();
    }
    ASSERT_EQ(a_.window->groups.size(), 1u);
    const QString token = a_.window->groups[0].second.invite_token;
    ASSERT_FALSE(token.isEmpty());
    // Only the name dialog the user asked for; the relay's answer is a banner.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("New Group"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("Group name:"));
    const auto banners = a_.window->notices->banners();
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0]->kind(), NoticeKind::Info);
    EXPECT_EQ(banners[0]->text(),
              QStringLiteral("'Book Club' created. Invite link: https://invite.test/invite/") +
                  token);
    // The number is the member count: just the founder so far.
    EXPECT_EQ(items(a_.window->groups_list), QStringList{QStringLiteral("# Book Club (1)")});
    EXPECT_EQ(env().proxy->frames_of(a_.id, "create_group").at(0).dump(),
              R"({"type":"create_group","name":"Book Club"})");

    boxes.clear();
    {
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                boxes.push_back({input->windowTitle(), input->labelText()});
                // A full link with another host and spaces around it. The frame checked below
                // holds the bare token, so the host plays no part in joining.
                input->setTextValue(QStringLiteral(" https://elsewhere.example/invite/") + token +
                                    QStringLiteral(" "));
                input->accept();
            }
        });
        b_.window->_join_group_dialog();
        ASSERT_TRUE(wait_until([&] { return b_.window->groups_list->count() == 1; }));
    }
    EXPECT_EQ(boxes.at(0).title, QStringLiteral("Join Group"));
    EXPECT_EQ(boxes.at(0).text, QStringLiteral("Paste invite link/code:"));
    const auto joins = env().proxy->frames_of(b_.id, "join_group");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].at("invite_token").get<std::string>(), token.toStdString());
    // Compares up to the opening bracket and leaves the member count open.
    EXPECT_TRUE(
        b_.window->groups_list->item(0)->text().startsWith(QStringLiteral("# Book Club (")));

    // A click on the group opens its conversation; "Members…" shows its
    // members and link.
    BoxCloser closer;
    emit b_.window->groups_list->itemClicked(b_.window->groups_list->item(0));
    // Opening a group must not bring up a box; the member list belongs to the button clicked
    // below.
    EXPECT_TRUE(closer.boxes.empty());
    EXPECT_EQ(b_.window->peer_name_lbl->text(), QStringLiteral("# Book Club"));
    EXPECT_TRUE(b_.window->composer_input->isEnabled());
    // isVisibleTo asks whether the button would show if its window were shown, so the result does
    // not depend on the window itself.
    ASSERT_TRUE(b_.window->group_info_button->isVisibleTo(b_.window.get()));
    b_.window->group_info_button->click();
    // No wait is needed: click() runs the handler, which returns after its box has been closed and
    // recorded.
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("Book Club"));
    const auto* group =
        b_.window->find_group(b_.window->groups_list->item(0)->data(Qt::UserRole).toString());
    ASSERT_NE(group, nullptr);
    // The link is built from the window's own host and the token, not from the link that was
    // pasted.
    EXPECT_EQ(closer.boxes[0].text,
              QStringLiteral("Members: ") + group->members.join(QStringLiteral(", ")) +
                  QStringLiteral("\nInvite link: https://invite.test/invite/") + token);
}

TEST_F(MainWindowTest, ProfileDialogSelectsOneAvatarAndSendsExactUpdate) {
    a_ = open("profiled");
    b_ = open("looker");
    ASSERT_TRUE(a_.window && b_.window);
    // Set inside the callback. Without it, the test could pass the dialog part with none of the
    // checks in there having run.
    bool checked = false;
    {
        DialogWatcher watcher([&](QDialog* dialog) {
            auto* settings = qobject_cast<SettingsDialog*>(dialog);
            if (!settings) {
                return;
            }
            EXPECT_EQ(settings->windowTitle(), QStringLiteral("Profile Settings"));
            EXPECT_TRUE(settings->bio_input->text().isEmpty());
            ASSERT_EQ(settings->avatar_buttons.size(), 9u);
            // Collects every checked button, so comparing with a list of one id also proves that
            // the others are off.
            auto on = [&] {
                QStringList ids;
                for (const auto& [id, button] : settings->avatar_buttons) {
                    if (button->isChecked()) {
                        ids << id;
                    }
                }
                return ids;
            };
            EXPECT_EQ(on(), QStringList{QStringLiteral("default")});
            QPushButton* fox = settings->avatar_buttons[1].second;
            EXPECT_EQ(fox->text(), QStringLiteral("\U0001F98A"));
            fox->click();
            EXPECT_EQ(on(), QStringList{QStringLiteral("red_fox")});
            // A second click on the chosen avatar must leave it chosen; a plain checkable button
            // would switch itself off.
            fox->click();
            EXPECT_EQ(on(), QStringList{QStringLiteral("red_fox")});
            // Spaces and quotes are there to show that the bio is sent as typed, unlike message
            // texts and group names, with the quotes escaped in the JSON.
            settings->bio_input->setText(QStringLiteral("  likes \"quotes\"  "));
            // Set before the click on Save, which ends the dialog.
            checked = true;
            settings->save_button->click();
        });
        a_.window->_open_settings();
    }
    EXPECT_TRUE(checked);
    ASSERT_TRUE(
        wait_until([&] { return !env().proxy->frames_of(a_.id, "update_profile").empty(); }));
    // Both fields differ from what the dialog opened with, so both are in the frame. Later tests
    // show that an unchanged field is left out.
    EXPECT_EQ(env().proxy->frames_of(a_.id, "update_profile").at(0).dump(),
              R"({"type":"update_profile","bio":"  likes \"quotes\"  ","avatar_id":"red_fox"})");

    // The relay keeps it: another user's search shows the fox.
    b_.window->search_input->setText(QString::fromStdString(a_.id));
    ASSERT_TRUE(wait_until([&] { return b_.window->search_results_list->count() == 1; }));
    EXPECT_EQ(b_.window->search_results_list->item(0)->text(),
              QStringLiteral("\U0001F98A  ") + QString::fromStdString(a_.id));

    // Closing without Save sends nothing.
    {
        DialogWatcher watcher([&](QDialog* dialog) {
            if (qobject_cast<SettingsDialog*>(dialog)) {
                dialog->reject();
            }
        });
        a_.window->_open_settings();
    }
    settle();
    // Still the one frame from the first save, after time for a second one to show up.
    EXPECT_EQ(env().proxy->frames_of(a_.id, "update_profile").size(), 1u);
}

// Saves from the profile dialog; `edit` changes it before Save.
void save_profile(MainWindow& window, const std::function<void(SettingsDialog&)>& edit) {
    // The watcher is created before the dialog opens, and `edit` may capture locals of the caller
    // because _open_settings returns only when the dialog is closed.
    DialogWatcher watcher([&](QDialog* dialog) {
        if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) {
            edit(*settings);
            settings->save_button->click();
        }
    });
    window._open_settings();
}

TEST_F(MainWindowTest, ProfileDialogReopensWithTheBioAndAnAvatarChangeKeepsIt) {
    a_ = open("biographer");
    b_ = open("reader");
    ASSERT_TRUE(a_.window && b_.window);
    const QString bio = QStringLiteral("Reads at night \U0001F989");
    save_profile(*a_.window, [&](SettingsDialog& d) { d.bio_input->setText(bio); });
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "update_profile").size() == 1; }));
    // Read without a further wait once the frame is out, so the sidebar does not depend on a
    // second visit to the dialog.
    EXPECT_EQ(a_.window->my_bio_lbl->text(), bio);

    // Reopened: the bio is there; only the avatar changes, and only it is sent.
    save_profile(*a_.window, [&](SettingsDialog& d) {
        EXPECT_EQ(d.bio_input->text(), bio);
        // The positions in avatar_buttons matter to these tests: 0 is "default", 1 "red_fox", 2
        // "blue_wolf", 4 "purple_owl" and 6 "teal_bear". Reordering the avatars means adjusting
        // them.
        EXPECT_TRUE(d.avatar_buttons[0].second->isChecked());
        d.avatar_buttons[4].second->click();
    });
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "update_profile").size() == 2; }));
    EXPECT_EQ(env().proxy->frames_of(a_.id, "update_profile").at(1).dump(),
              R"({"type":"update_profile","avatar_id":"purple_owl"})");
    EXPECT_EQ(a_.window->my_avatar_lbl->text(), QStringLiteral("\U0001F989"));

    // The relay's record keeps the bio next to the new avatar.
    b_.window->search_input->setText(QString::fromStdString(a_.id));
    ASSERT_TRUE(wait_until([&] { return b_.window->search_results_list->count() == 1; }));
    // A search row shows just the avatar and the id, so the contact is added to get at the bio the
    // relay holds.
    emit b_.window->search_results_list->itemClicked(b_.window->search_results_list->item(0));
    ASSERT_TRUE(wait_until(
        [&] { return b_.window->find_contact(QString::fromStdString(a_.id)) != nullptr; }));
    const auto* seen = b_.window->find_contact(QString::fromStdString(a_.id));
    EXPECT_EQ(seen->bio, bio);
    EXPECT_EQ(seen->avatar_id, QStringLiteral("purple_owl"));

    // Saving unchanged sends nothing.
    save_profile(*a_.window, [](SettingsDialog&) {});
    settle();
    EXPECT_EQ(env().proxy->frames_of(a_.id, "update_profile").size(), 2u);
}

// After a fresh sign-in the window asks the relay for the user's own record: the
// sidebar and the dialog show it, and an avatar change keeps the bio.
TEST_F(MainWindowTest, FreshSignInShowsTheBioAndAvatarTheRelayKeeps) {
    a_ = open("returner");
    ASSERT_TRUE(a_.window);
    // The window asks for its own record when the link comes up; waiting for that frame keeps it
    // apart from the requests counted later.
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "get_profile").size() == 1; }));
    const QString bio = QStringLiteral("Back from the hills \u2764\uFE0F");
    save_profile(*a_.window, [&](SettingsDialog& d) {
        d.bio_input->setText(bio);
        d.avatar_buttons[2].second->click(); // blue_wolf
    });
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "update_profile").size() == 1; }));

    // The window and its session both go, so what the next window shows has to come from the
    // relay.
    a_.close();
    a_.session = connect_user(a_.id, false);
    ASSERT_TRUE(a_.session);
    // Built by hand because open() would make a new id. The link report repeats what open() does,
    // as the window may not have seen the link come up.
    a_.window = std::make_unique<MainWindow>(*a_.session, INVITE_HOST);
    a_.window->show();
    a_.session->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    ASSERT_TRUE(wait_until([&] { return a_.window->my_bio_lbl->text() == bio; }));
    EXPECT_EQ(a_.window->my_avatar_lbl->text(), QStringLiteral("\U0001F43A"));

    // Taken before the dialog opens, as the number of requests so far is not fixed; the later
    // check just needs it to grow.
    const size_t asked = env().proxy->frames_of(a_.id, "get_profile").size();
    bool seen = false;
    save_profile(*a_.window, [&](SettingsDialog& d) {
        seen = true;
        EXPECT_EQ(d.bio_input->text(), bio);
        EXPECT_EQ(d.selected_avatar, QStringLiteral("blue_wolf"));
        EXPECT_TRUE(d.avatar_buttons[2].second->isChecked());
        d.avatar_buttons[1].second->click(); // red_fox
    });
    EXPECT_TRUE(seen);
    // Opening the dialog asked again (the record may have changed elsewhere).
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "get_profile").size() > asked; }));
    // The frame record carries on across the two sign-ins: the first save was made before the
    // restart, this is the second.
    ASSERT_TRUE(
        wait_until([&] { return env().proxy->frames_of(a_.id, "update_profile").size() == 2; }));
    EXPECT_EQ(env().proxy->frames_of(a_.id, "update_profile").at(1).dump(),
              R"({"type":"update_profile","avatar_id":"red_fox"})");
    // The answers still on their way (older than the save) do not undo it.
    settle(300ms);
    EXPECT_EQ(a_.window->my_avatar_lbl->text(), QStringLiteral("\U0001F98A"));
    EXPECT_EQ(a_.window->my_bio_lbl->text(), bio);
}

// A record arriving while the dialog is open fills what the user has not touched.
TEST(SettingsDialog, ProfileArrivingWhileOpenKeepsTheUsersEdits) {
    // Called for its setup: Qt needs a QApplication before a widget can be created, and these
    // tests have no fixture that would bring one.
    desktop_env();
    GuiSession offline("offline-user", true);
    SettingsDialog dialog(offline, QString(), QStringLiteral("default"));
    // The bio now differs from the empty one the dialog started with, so it counts as edited. The
    // avatar is untouched and may be replaced.
    dialog.bio_input->setText(QStringLiteral("typed already"));
    dialog.show_profile(QStringLiteral("from relay"), QStringLiteral("teal_bear"));
    EXPECT_EQ(dialog.bio_input->text(), QStringLiteral("typed already"));
    EXPECT_EQ(dialog.selected_avatar, QStringLiteral("teal_bear"));
    EXPECT_TRUE(dialog.avatar_buttons[6].second->isChecked());

    // The mirror case: the avatar is chosen by the user and the bio left alone, so the two fields
    // have to be tracked separately.
    SettingsDialog untouched(offline, QString(), QStringLiteral("default"));
    untouched._select_avatar(QStringLiteral("pink_bunny"));
    untouched.show_profile(QStringLiteral("from relay"), QStringLiteral("teal_bear"));
    EXPECT_EQ(untouched.bio_input->text(), QStringLiteral("from relay"));
    EXPECT_EQ(untouched.selected_avatar, QStringLiteral("pink_bunny"));
}

TEST(SettingsDialog, EnterInBioSavesWithoutChangingTheAvatar) {
    desktop_env();
    GuiSession offline("offline-user", true); // never connected: the save task fails quietly
    SettingsDialog dialog(offline, QStringLiteral("old bio"), QStringLiteral("blue_wolf"));
    dialog.show();
    EXPECT_EQ(dialog.bio_input->text(), QStringLiteral("old bio"));
    EXPECT_TRUE(dialog.avatar_buttons[2].second->isChecked());
    dialog.bio_input->setFocus();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers the key straight to the input and returns when it has been handled, so
    // the dialog's result can be read on the next line.
    QApplication::sendEvent(dialog.bio_input, &press);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.selected_avatar, QStringLiteral("blue_wolf"));
}

TEST(SettingsDialog, UnknownCurrentAvatarLeavesEveryButtonOff) {
    desktop_env();
    GuiSession offline("offline-user", true);
    // An id that has no button. The dialog keeps it as the selected avatar, as checked below,
    // instead of falling back to "default".
    SettingsDialog dialog(offline, QString(), QStringLiteral("dragon"));
    for (const auto& [id, button] : dialog.avatar_buttons) {
        EXPECT_FALSE(button->isChecked()) << id.toStdString();
        EXPECT_EQ(button->size(), QSize(44, 44));
    }
    EXPECT_EQ(dialog.selected_avatar, QStringLiteral("dragon"));
    EXPECT_EQ(dialog.save_button->objectName(), QStringLiteral("AccentButton"));
}

TEST_F(MainWindowTest, LayoutObjectNamesAndListSettings) {
    a_ = open("layout");
    ASSERT_TRUE(a_.window);
    MainWindow& w = *a_.window;
    // These object names are an interface: renaming a widget breaks the lookup by name, even if
    // the window looks the same.
    for (const char* name : {"Sidebar", "ChatPanel", "ChatHeader", "PeerName", "PeerSub"}) {
        EXPECT_NE(w.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
    }
    EXPECT_EQ(w.findChild<QWidget*>(QStringLiteral("Sidebar"))->width(), 300);
    EXPECT_EQ(w.findChild<QWidget*>(QStringLiteral("ChatHeader"))->height(), 56);
    QStringList icons;
    for (auto* b : w.findChildren<QPushButton*>(QStringLiteral("IconButton"))) {
        icons << b->text();
    }
    // Both lists are sorted, so the test fixes which icon buttons exist and not the order in which
    // they were created.
    icons.sort();
    QStringList expected_icons{QStringLiteral("\u2699"), QStringLiteral("\U0001F4DE")};
    expected_icons.sort();
    EXPECT_EQ(icons, expected_icons);
    QStringList accents;
    for (auto* b : w.findChildren<QPushButton*>(QStringLiteral("AccentButton"))) {
        accents << b->text();
    }
    EXPECT_EQ(accents, QStringList{QStringLiteral("Send")});
    QStringList sections;
    for (auto* l : w.findChildren<QLabel*>(QStringLiteral("SectionLabel"))) {
        sections << l->text();
    }
    // Not sorted, so the order of the sections counts too. The extra parentheses keep the macro
    // from splitting the braces at the comma.
    EXPECT_EQ(sections, (QStringList{QStringLiteral("FRIENDS"), QStringLiteral("GROUPS")}));
    EXPECT_EQ(w.search_input->placeholderText(), QStringLiteral("\U0001F50D Search people..."));
    EXPECT_EQ(w.composer_input->placeholderText(), QStringLiteral("Message..."));
    for (QListWidget* list : {w.search_results_list, w.friends_list, w.groups_list}) {
        EXPECT_EQ(list->textElideMode(), Qt::ElideNone);
        EXPECT_TRUE(list->wordWrap());
    }
    EXPECT_EQ(w.search_results_list->maximumHeight(), 120);
    EXPECT_EQ(w.groups_list->maximumHeight(), 140);
    QStringList reactions;
    for (auto* b : w.findChildren<QPushButton*>()) {
        // The reaction buttons carry no object name, so they are found by their maximum width of
        // 36 and the empty name. Another unnamed button of that width would end up in this list.
        if (b->maximumWidth() == 36 && b->objectName().isEmpty()) {
            reactions << b->text();
        }
    }
    EXPECT_EQ(reactions, (QStringList{QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"),
                                      QStringLiteral("\U0001F602")}));
}

} // namespace
} // namespace vesparo::test
