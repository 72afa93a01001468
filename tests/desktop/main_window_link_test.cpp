// The main window while the link to the relay comes and goes: the link strip,
// presence shown as unknown, own texts with their delivery state, and notices
// that never block relay traffic.
#include "call_dialog.h"
#include "desktop_harness.h"
#include "detached.h"
#include "link_indicator.h"
#include "main_window.h"
#include "message_bubble.h"
#include "notice_banner.h"
#include "session.h"
#include "without_device_probes.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace vesparo::test {
namespace {

const QString OFFER = QStringLiteral(R"({"sdp":"v=0\r\n","type":"offer"})");
const QString UNKNOWN_DOT = QStringLiteral("\u25CC");
const QString ONLINE_DOT = QStringLiteral("\U0001F7E2");

struct Client {
    std::string id;
    std::unique_ptr<GuiSession> session;
    std::unique_ptr<MainWindow> window;

    QString qid() const { return QString::fromStdString(id); }
    void report(LinkState state, std::chrono::milliseconds retry_in = {},
                const std::string& reason = {}) {
        session->on_link_state(LinkStatus{state, reason, retry_in});
    }
    void close() {
        if (window) {
            for (auto* d : window->findChildren<CallDialog*>()) {
                d->close();
            }
        }
        window.reset();
        session.reset();
    }
};

class MainWindowLinkTest : public WithoutDeviceProbes {
protected:
    static DesktopEnv& env() { return desktop_env(); }

    Client open(const std::string& prefix) {
        Client c;
        c.id = fresh_id(prefix);
        c.session = connect_user(c.id);
        if (c.session) {
            c.window = std::make_unique<MainWindow>(*c.session, QStringLiteral("invite.test"));
            c.window->show();
            c.report(LinkState::Connected);
            wait_until([&] { return env().proxy->frames_of(c.id, "list_groups").size() == 1; });
        }
        return c;
    }

    static void add_contact(Client& alice, const Client& bob) {
        alice.window->search_input->setText(bob.qid());
        ASSERT_TRUE(wait_until([&] { return alice.window->search_results_list->count() > 0; }));
        emit alice.window->search_results_list->itemClicked(
            alice.window->search_results_list->item(0));
        ASSERT_TRUE(wait_until([&] { return alice.window->find_contact(bob.qid()); }));
    }

    static QListWidgetItem* friend_item(MainWindow& w, const QString& id) {
        for (int i = 0; i < w.friends_list->count(); ++i) {
            if (w.friends_list->item(i)->data(Qt::UserRole).toString() == id) {
                return w.friends_list->item(i);
            }
        }
        return nullptr;
    }

    static std::vector<MessageBubble*> bubbles(MainWindow& w) {
        std::vector<MessageBubble*> out;
        for (int i = 0; i + 1 < w.messages_layout->count(); ++i) {
            if (auto* b = qobject_cast<MessageBubble*>(w.messages_layout->itemAt(i)->widget())) {
                out.push_back(b);
            }
        }
        return out;
    }

    void TearDown() override {
        env().proxy->set_refusing(false);
        a_.close();
        b_.close();
    }

    Client a_, b_;
};

TEST_F(MainWindowLinkTest, StripAtTheTopFollowsEveryLinkReport) {
    a_ = open("strip");
    ASSERT_TRUE(a_.window);
    LinkIndicator* strip = a_.window->link_indicator;
    ASSERT_NE(strip, nullptr);
    // Above everything else, across the whole window.
    EXPECT_EQ(strip->mapTo(a_.window.get(), QPoint(0, 0)).y(), 0);
    EXPECT_EQ(strip->width(), a_.window->centralWidget()->width());

    struct Step {
        LinkStatus status;
        QString text;
        bool retry;
    };
    const std::vector<Step> steps = {
        {{LinkState::Connected, {}, {}}, QStringLiteral("Connected"), false},
        {{LinkState::Reconnecting, "link lost", 2500ms},
         QStringLiteral("Reconnecting in 3 s"),
         true},
        {{LinkState::Reconnecting, "link lost", 1500ms},
         QStringLiteral("Reconnecting in 2 s"),
         true},
        {{LinkState::Connecting, "link lost", {}}, QStringLiteral("Connecting\u2026"), false},
        {{LinkState::Offline, "signed in elsewhere", {}},
         QStringLiteral("Offline: signed in elsewhere"),
         false},
        {{LinkState::Connected, {}, {}}, QStringLiteral("Connected"), false},
    };
    for (const auto& step : steps) {
        a_.session->on_link_state(step.status);
        EXPECT_EQ(strip->text_label()->text(), step.text);
        EXPECT_EQ(strip->retry_button()->isVisible(), step.retry) << step.text.toStdString();
        EXPECT_TRUE(strip->isVisible());
    }
}

// Presence the relay reported before the link went down is not shown as fact:
// while down every dot is neutral, and after the link is back the contacts
// list the window asks for brings the real state.
TEST_F(MainWindowLinkTest, PresenceIsUnknownWhileDownAndRefreshedAfterwards) {
    a_ = open("watcher");
    b_ = open("watched");
    ASSERT_TRUE(a_.window && b_.window);
    add_contact(a_, b_);
    a_.window->_select_peer(b_.qid());
    MainWindow& w = *a_.window;
    ASSERT_TRUE(friend_item(w, b_.qid())->text().startsWith(ONLINE_DOT));
    EXPECT_EQ(w.peer_sub_lbl->text(), QStringLiteral("Online"));

    for (LinkState down : {LinkState::Reconnecting, LinkState::Connecting, LinkState::Offline}) {
        a_.report(down, 3s, "link lost");
        EXPECT_EQ(w.presence_of(b_.qid()), MainWindow::Presence::Unknown);
        QListWidgetItem* item = friend_item(w, b_.qid());
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->text(), UNKNOWN_DOT + QStringLiteral(" \U0001F642 ") + b_.qid());
        EXPECT_EQ(item->toolTip(), QStringLiteral("Presence unknown"));
        EXPECT_EQ(w.peer_sub_lbl->text(), QStringLiteral("Presence unknown"));
    }

    const size_t lists = env().proxy->frames_of(a_.id, "list_contacts").size();
    a_.report(LinkState::Connected);
    // Up again, but nothing fresh has come yet.
    EXPECT_TRUE(friend_item(w, b_.qid())->text().startsWith(UNKNOWN_DOT));
    ASSERT_TRUE(wait_until(
        [&] { return env().proxy->frames_of(a_.id, "list_contacts").size() == lists + 1; }));
    ASSERT_TRUE(
        wait_until([&] { return friend_item(w, b_.qid())->text().startsWith(ONLINE_DOT); }));
    EXPECT_EQ(friend_item(w, b_.qid())->toolTip(), QStringLiteral("Online"));
    EXPECT_EQ(w.peer_sub_lbl->text(), QStringLiteral("Online"));

    // Once-per-second reports of the same state ask for nothing more.
    a_.report(LinkState::Connected);
    settle();
    EXPECT_EQ(env().proxy->frames_of(a_.id, "list_contacts").size(), lists + 1);
}

TEST_F(MainWindowLinkTest, OwnBubblesFollowTheirDeliveryState) {
    a_ = open("sender");
    ASSERT_TRUE(a_.window);
    MainWindow& w = *a_.window;
    const QString bob = QStringLiteral("bob");
    w._select_peer(bob);
    auto& s = *a_.session;
    ASSERT_NE(s.history(), nullptr);

    report_outgoing(s, OutgoingText{"t1", "bob", "first", DeliveryState::Pending, {}});
    report_outgoing(s, OutgoingText{"t2", "bob", "second", DeliveryState::Pending, {}});
    report_outgoing(s, OutgoingText{"t3", "carol", "elsewhere", DeliveryState::Pending, {}});
    auto shown = bubbles(w);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->text_label()->text(), QStringLiteral("first"));
    EXPECT_EQ(shown[0]->delivery(), DeliveryState::Pending);
    EXPECT_EQ(shown[0]->mark_label()->text(), QStringLiteral("\u25F7"));
    EXPECT_TRUE(shown[0]->mine());
    // The one it was sent to is listed, with a presence nobody reported yet.
    ASSERT_NE(friend_item(w, bob), nullptr);
    EXPECT_TRUE(friend_item(w, bob)->text().startsWith(UNKNOWN_DOT));

    report_delivery(s, DeliveryUpdate{"t1", "bob", DeliveryState::Sent, {}});
    report_delivery(s,
                    DeliveryUpdate{"t2", "bob", DeliveryState::Failed, "recipient refuses texts"});
    report_delivery(s, DeliveryUpdate{"nope", "bob", DeliveryState::Sent, {}}); // unknown: ignored
    EXPECT_EQ(shown[0]->delivery(), DeliveryState::Sent);
    EXPECT_EQ(shown[0]->mark_label()->text(), QStringLiteral("\u2713"));
    EXPECT_EQ(shown[1]->delivery(), DeliveryState::Failed);
    EXPECT_EQ(shown[1]->reason_label()->text(), QStringLiteral("recipient refuses texts"));
    ASSERT_TRUE(shown[1]->retry_button()->isVisible());
    EXPECT_FALSE(shown[0]->retry_button()->isVisible());

    // Retry hands the text back to the outbox; it waits again.
    shown[1]->retry_button()->click();
    EXPECT_EQ(shown[1]->delivery(), DeliveryState::Pending);
    EXPECT_FALSE(shown[1]->retry_button()->isVisible());
    settle();
    // Still two texts; the second waits again, its reason gone (the history
    // learns the new state from the session's outbox).
    const auto history = w.conversation_of(bob);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history.at(1).reason.isEmpty());
    EXPECT_EQ(bubbles(w).size(), 2u);
    EXPECT_EQ(shown[1]->delivery(), DeliveryState::Pending);
    EXPECT_TRUE(shown[1]->reason_label()->text().isEmpty());
    report_delivery(s, DeliveryUpdate{"t2", "bob", DeliveryState::Sent, {}});
    EXPECT_EQ(shown[1]->delivery(), DeliveryState::Sent);

    // A repeated report of a known text updates it instead of adding one.
    report_outgoing(s, OutgoingText{"t1", "bob", "first", DeliveryState::Sent, {}});
    EXPECT_EQ(bubbles(w).size(), 2u);

    // Another conversation kept its own texts and states.
    report_delivery(s, DeliveryUpdate{"t3", "carol", DeliveryState::Failed, "too large"});
    w._select_peer(QStringLiteral("carol"));
    shown = bubbles(w);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->delivery(), DeliveryState::Failed);
    EXPECT_EQ(shown[0]->reason_label()->text(), QStringLiteral("too large"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainWindowLinkTest, OutboxOfAnEarlierRunShowsInItsConversations) {
    a_ = open("restarted");
    ASSERT_TRUE(a_.window);
    MainWindow& w = *a_.window;
    const std::vector<OutgoingText> left = {
        {"o1", "dave", "still waiting", DeliveryState::Pending, {}},
        {"o2", "dave", "refused earlier", DeliveryState::Failed, "rate limited"},
        {"o3", "erin", "for erin", DeliveryState::Pending, {}},
    };
    // Queued with the history, as the session keeps it.
    for (const OutgoingText& text : left) {
        store_outgoing(*a_.session, text);
    }
    w._show_outbox(left);
    w._show_outbox(left); // shown once, however often it comes
    EXPECT_EQ(w.conversation_of(QStringLiteral("dave")).size(), 2u);
    EXPECT_EQ(w.conversation_of(QStringLiteral("erin")).size(), 1u);
    EXPECT_NE(friend_item(w, QStringLiteral("dave")), nullptr);
    EXPECT_NE(friend_item(w, QStringLiteral("erin")), nullptr);

    w._select_peer(QStringLiteral("dave"));
    const auto shown = bubbles(w);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0]->delivery(), DeliveryState::Pending);
    EXPECT_EQ(shown[1]->delivery(), DeliveryState::Failed);
    EXPECT_EQ(shown[1]->reason_label()->text(), QStringLiteral("rate limited"));
    EXPECT_EQ(shown[1]->outgoing_id(), QStringLiteral("o2"));
}

// A text whose send failed before any outbox took it is sent anew by Retry.
TEST_F(MainWindowLinkTest, RetryOfAnUnsentTextSendsItAgain) {
    a_ = open("persistent");
    ASSERT_TRUE(a_.window);
    MainWindow& w = *a_.window;
    const QString ghost = QString::fromStdString(fresh_id("ghost"));
    w._select_peer(ghost);
    w.composer_input->setText(QStringLiteral("hello?"));
    w._send_message();
    auto failed = [&] {
        const auto h = w.conversation_of(ghost);
        return h.size() == 1 && h.back().delivery == DeliveryState::Failed;
    };
    ASSERT_TRUE(wait_until(failed));
    const auto fetches = [&] { return env().proxy->frames_of(a_.id, "fetch_bundle").size(); };
    const size_t before = fetches();
    ASSERT_EQ(bubbles(w).size(), 1u);
    bubbles(w)[0]->retry_button()->click();
    ASSERT_TRUE(wait_until([&] { return fetches() == before + 1; }));
    ASSERT_TRUE(wait_until(failed));
    settle();
    // Still one text, shown once, failed again for the same reason.
    EXPECT_EQ(w.conversation_of(ghost).size(), 1u);
    ASSERT_EQ(bubbles(w).size(), 1u);
    EXPECT_EQ(bubbles(w)[0]->text_label()->text(), QStringLiteral("hello?"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A notice raised from a relay hook while nobody is at the screen must not hold
// up the texts and call signals that come after it.
TEST_F(MainWindowLinkTest, HookNoticesNeverHoldUpRelayTraffic) {
    a_ = open("away");
    b_ = open("busy");
    ASSERT_TRUE(a_.window && b_.window);
    BoxCloser closer; // records (and so survives) any box that would open
    run_detached(a_.session->join_group("no-such-invite"), "join_group");
    ASSERT_TRUE(wait_until([&] { return !a_.window->notices->banners().empty(); }));
    EXPECT_EQ(a_.window->notices->banners()[0]->kind(), NoticeKind::Error);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The banner stays untouched while traffic goes on.
    b_.window->_select_peer(a_.qid());
    b_.window->composer_input->setText(QStringLiteral("are you there?"));
    b_.window->_send_message();
    ASSERT_TRUE(wait_until([&] { return !a_.window->conversation_of(b_.qid()).empty(); }));
    EXPECT_EQ(a_.window->conversation_of(b_.qid()).back().text, QStringLiteral("are you there?"));

    run_detached(b_.session->send_rtc_signal("offer", a_.id, OFFER.toStdString()), "offer");
    ASSERT_TRUE(wait_until([&] { return a_.window->_open_call_dialogs.size() == 1; }));
    EXPECT_FALSE(a_.window->_open_call_dialogs[0]->isModal());

    // A second error while the first banner stands changes nothing about that.
    run_detached(a_.session->join_group("still-no-such-invite"), "join_group");
    b_.window->composer_input->setText(QStringLiteral("hello again"));
    b_.window->_send_message();
    ASSERT_TRUE(wait_until([&] { return a_.window->conversation_of(b_.qid()).size() == 2; }));
    EXPECT_FALSE(a_.window->notices->banners().empty());
    EXPECT_TRUE(closer.boxes.empty());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// "Retry now" during a back-off makes the session try at once, long before
// its wait is over. Needs a session that keeps its link up by itself.
TEST_F(MainWindowLinkTest, RetryNowTriesAtOnceDuringABackOff) {
    a_ = open("impatient");
    ASSERT_TRUE(a_.window);
    if (a_.session->link_status().state != LinkState::Connected) {
        GTEST_SKIP() << "this session does not report the state of its link";
    }
    env().proxy->set_refusing(true);
    env().proxy->drop(a_.id);
    // A wait long enough to tell a try on request from a scheduled one.
    ASSERT_TRUE(wait_until(
        [&] {
            const LinkStatus s = a_.session->link_status();
            return s.state == LinkState::Reconnecting && s.retry_in >= 1500ms;
        },
        30s));
    EXPECT_TRUE(a_.window->link_indicator->text_label()->text().startsWith(
        QStringLiteral("Reconnecting in ")));
    const auto left = a_.session->link_status().retry_in;
    const int tries = env().proxy->refused();
    a_.window->link_indicator->retry_button()->click();
    EXPECT_TRUE(wait_until([&] { return env().proxy->refused() > tries; }, left - 500ms));

    env().proxy->set_refusing(false);
    a_.window->link_indicator->retry_button()->click();
    ASSERT_TRUE(wait_until(
        [&] { return a_.window->link_indicator->text_label()->text() == "Connected"; }, 30s));
}

} // namespace
} // namespace vesparo::test
