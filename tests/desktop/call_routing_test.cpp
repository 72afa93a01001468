// The main window's share in calls: the voice-call button, call windows for
// offers, and answers routed to the waiting call, on real sessions and relay;
// and call windows with a real peer connection behind them.
#include "call_window_fixture.h"
#include "devices.h"

#include <QLabel>

namespace vesparo::test {
namespace {

const QString OFFER = QStringLiteral(R"({"sdp":"v=0\r\n","type":"offer"})");

std::string dropped(const std::string& kind, const std::string& from) {
    return "[calling] received '" + kind + "' from " + from +
           " but no matching open call was found -- dropping\n";
}

std::string refused(const std::string& from, const std::string& why) {
    return "[calling] dropping an offer from " + from + ": " + why + "\n";
}

TEST_F(CallRoutingTest, CallButtonWithoutContactShowsBoxAndOpensNoWindow) {
    a_ = open("lonely");
    ASSERT_TRUE(a_.window);
    BoxCloser closer;
    button(a_.window.get(), QStringLiteral("\U0001F4DE"))->click();
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("No contact selected"));
    EXPECT_EQ(closer.boxes[0].text, QStringLiteral("Select a friend to call first."));
    EXPECT_TRUE(a_.window->_open_call_dialogs.empty());
    EXPECT_TRUE(a_.window->findChildren<CallDialog*>().empty());
}

TEST_F(CallRoutingTest, CallButtonOpensAnOutgoingWindowForTheActivePeer) {
    a_ = open("dialer");
    ASSERT_TRUE(a_.window);
    a_.window->_select_peer(QStringLiteral("bob"));
    button(a_.window.get(), QStringLiteral("\U0001F4DE"))->click();
    ASSERT_EQ(a_.dialogs().size(), 1u);
    CallDialog* dialog = a_.dialogs()[0];
    EXPECT_EQ(dialog->parent(), a_.window.get());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Call with bob"));
    EXPECT_TRUE(wait_until([&] { return dialog->devices_ready(); }));
    EXPECT_EQ(dialog->status_label->text(), QStringLiteral("Ready to call"));
    // The call starts only with "Start Call".
    EXPECT_FALSE(dialog->call_manager->peer_id());
    EXPECT_TRUE(desktop_env().proxy->frames_of(a_.id, "rtc_offer").empty());
}

TEST_F(CallRoutingTest, OneWaitingWindowPerPeerAndFinishedWindowsLeaveTheList) {
    a_ = open("popular");
    ASSERT_TRUE(a_.window);
    testing::internal::CaptureStdout();
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("bob"), OFFER);
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("bob"), OFFER);
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("carol"), OFFER);
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("dave"), OFFER);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, refused("bob", "a call from this peer is still waiting"));
    const auto dialogs = a_.dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    for (CallDialog* d : dialogs) {
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(wait_until([&] { return d->devices_ready(); }));
        EXPECT_EQ(d->status_label->text(), QStringLiteral("Incoming call..."));
    }
    EXPECT_EQ(dialogs[0]->windowTitle(), QStringLiteral("Call with bob"));
    EXPECT_EQ(dialogs[1]->windowTitle(), QStringLiteral("Call with carol"));

    // Hang-up, Escape-style reject and the close button all take a window off the list.
    button(dialogs[1], QStringLiteral("Hang Up / Close"))->click();
    EXPECT_EQ(a_.dialogs(), (std::vector<CallDialog*>{dialogs[0], dialogs[2]}));
    dialogs[0]->reject();
    EXPECT_EQ(a_.dialogs(), (std::vector<CallDialog*>{dialogs[2]}));
    // Bob's window is gone: his next offer gets one.
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("bob"), OFFER);
    ASSERT_EQ(a_.dialogs().size(), 2u);
    EXPECT_EQ(a_.dialogs()[1]->windowTitle(), QStringLiteral("Call with bob"));
    for (CallDialog* d : a_.dialogs()) {
        d->close();
    }
    EXPECT_TRUE(a_.dialogs().empty());
}

// A flood of offers from many peers opens only a few windows; outgoing windows
// do not count, and a finished window makes room again.
TEST_F(CallRoutingTest, WaitingIncomingWindowsAreCapped) {
    a_ = open("flooded");
    ASSERT_TRUE(a_.window);
    a_.window->_select_peer(QStringLiteral("zoe"));
    a_.window->_open_call(); // outgoing, not counted
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; ++i) {
        a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("peer%1").arg(i),
                                      OFFER);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(a_.dialogs().size(), 1 + MAX_PENDING_INCOMING_CALLS);
    std::string expected;
    for (size_t i = MAX_PENDING_INCOMING_CALLS; i < 20; ++i) {
        expected += refused("peer" + std::to_string(i), "too many incoming calls are waiting");
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(a_.window->findChildren<CallDialog*>().size(), 1 + MAX_PENDING_INCOMING_CALLS);

    a_.dialogs()[1]->close();
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("late"), OFFER);
    ASSERT_EQ(a_.dialogs().size(), 1 + MAX_PENDING_INCOMING_CALLS);
    EXPECT_EQ(a_.dialogs().back()->windowTitle(), QStringLiteral("Call with late"));
    for (CallDialog* d : a_.dialogs()) {
        d->close();
    }
}

TEST_F(CallRoutingTest, SignalsWithoutAStartedCallAreDroppedWithAConsoleLine) {
    REQUIRE_CALL_ENV();
    a_ = open("picky");
    ASSERT_TRUE(a_.window);
    // An incoming call not yet accepted has no peer to match.
    a_.window->_handle_rtc_signal(QStringLiteral("offer"), QStringLiteral("bob"), OFFER);
    // A started call whose window was then closed is no longer listed.
    a_.window->_select_peer(QStringLiteral("carol"));
    a_.window->_open_call();
    CallDialog* outgoing = a_.dialogs().back();
    button(outgoing, QStringLiteral("Start Call"))->click();
    ASSERT_EQ(outgoing->call_manager->peer_id(), "carol");
    outgoing->close();

    testing::internal::CaptureStdout();
    a_.window->_handle_rtc_signal(QStringLiteral("answer"), QStringLiteral("bob"), OFFER);
    a_.window->_handle_rtc_signal(QStringLiteral("answer"), QStringLiteral("carol"), OFFER);
    a_.window->_handle_rtc_signal(QStringLiteral("ice"), QStringLiteral("dave"), QString());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, dropped("answer", "bob") + dropped("answer", "carol") + dropped("ice", "dave"));
    EXPECT_EQ(a_.dialogs().size(), 1u);
    EXPECT_EQ(a_.status(0), QStringLiteral("Incoming call..."));
}

// Closing the window by its close button also hangs up (a call without a window
// could be neither seen nor ended).
TEST_F(CallRoutingTest, ClosingACallWindowDuringACallEndsIt) {
    REQUIRE_CALL_ENV();
    GuiSession session("alice", true); // never connected: the offer goes nowhere
    CallDialog dialog(session, QStringLiteral("bob"));
    int finished = 0;
    QObject::connect(&dialog, &QDialog::finished, [&] { ++finished; });
    dialog.show();
    button(&dialog, QStringLiteral("Start Call"))->click();
    EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Calling..."));
    EXPECT_EQ(dialog.call_manager->peer_id(), "bob");
    // The connection is made once the process's media warm-up is done.
    ASSERT_TRUE(wait_until([&] { return dialog.call_manager->pc() != nullptr; }));
    // No second negotiation while this one runs.
    EXPECT_FALSE(dialog.action_button->isEnabled());
    dialog.close();
    EXPECT_EQ(finished, 1);
    EXPECT_FALSE(dialog.call_manager->pc());
    ASSERT_TRUE(wait_until([&] { return !dialog.call_manager->peer_id(); }));
    EXPECT_EQ(dialog.status_label->text(), QStringLiteral("Call ended"));
    EXPECT_TRUE(dialog.action_button->isEnabled());
    settle(300ms);
}

// Alice calls bob from two windows; bob's second window is refused while his
// first waits, and he accepts the first offer. His answer goes to alice's first
// listed window with that peer, which connects; the second stays waiting.
TEST_F(CallRoutingTest, AnswerReachesTheFirstListedWindowOfItsPeer) {
    REQUIRE_CALL_ENV();
    PeerConnection::set_extra_local_address_for_testing("127.0.0.1");
    a_ = open("twice");
    b_ = open("answers");
    ASSERT_TRUE(a_.window && b_.window);
    const QString bob = QString::fromStdString(b_.id);
    a_.window->_select_peer(bob);
    a_.window->_open_call();
    button(a_.dialogs()[0], QStringLiteral("Start Call"))->click();
    ASSERT_TRUE(wait_until([&] { return b_.dialogs().size() == 1; }, 15s));
    a_.window->_open_call();
    button(a_.dialogs()[1], QStringLiteral("Start Call"))->click();
    ASSERT_EQ(a_.dialogs()[1]->call_manager->peer_id(), b_.id);
    // Bob's first window still waits: the second offer opens none.
    ASSERT_TRUE(wait_until(
        [&] { return desktop_env().proxy->frames_of(a_.id, "rtc_offer").size() == 2; }, 15s));
    settle(300ms);
    ASSERT_EQ(b_.dialogs().size(), 1u);

    testing::internal::CaptureStdout();
    button(b_.dialogs()[0], QStringLiteral("Accept"))->click();
    EXPECT_EQ(b_.status(0), QStringLiteral("Connecting..."));
    EXPECT_FALSE(b_.dialogs()[0]->action_button->isEnabled());
    const QString connected = QStringLiteral("Connected \u2705");
    const bool up = wait_until(
        [&] {
            return a_.dialogs()[0]->call_manager->pc() &&
                   a_.dialogs()[0]->call_manager->pc()->connectionState() == "connected" &&
                   b_.dialogs()[0]->call_manager->pc() &&
                   b_.dialogs()[0]->call_manager->pc()->connectionState() == "connected";
        },
        20s);
    // A candidate signal reaches the matching manager, which ignores it.
    a_.window->_handle_rtc_signal(QStringLiteral("ice"), bob, QStringLiteral("{}"));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(up);
    EXPECT_EQ(out.find("no matching open call"), std::string::npos) << out;
    EXPECT_EQ(a_.status(0), connected);
    EXPECT_EQ(b_.status(0), connected);
    EXPECT_EQ(a_.status(1), QStringLiteral("Calling..."));
    EXPECT_NE(a_.dialogs()[1]->call_manager->pc()->connectionState(), "connected");
    EXPECT_EQ(desktop_env().proxy->frames_of(b_.id, "rtc_answer").size(), 1u);
    EXPECT_EQ(desktop_env().proxy->frames_of(a_.id, "rtc_offer").size(), 2u);
}

} // namespace
} // namespace vesparo::test
