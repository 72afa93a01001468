// The widgets of the link strip, the notice banners and the delivery marks of
// own bubbles, on their own.
#include "event_wait.h"
#include "link_indicator.h"
#include "message_bubble.h"
#include "notice_banner.h"
#include "theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <ostream>

namespace vesparo {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

// One row of the table: the status put in, the UTF-8 text expected for it, and whether the retry
// button is then visible.
struct LinkCase {
    LinkStatus status;
    const char* text;
    bool retry_shown;
};

// GoogleTest finds this by the namespace of LinkCase, so it has to stay beside the type. A failed
// row is then reported by its text and not as raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.text;
}

class LinkTextTest : public testing::TestWithParam<LinkCase> {};

TEST_P(LinkTextTest, StripSaysTheStateAndOffersRetryOnlyWhileWaiting) {
    const auto& c = GetParam();
    // The function and the strip are checked against the same text. In the table a wait of 1000 ms
    // reads "1 s" and 1001 ms reads "2 s", while a wait already over, such as -5 ms, reads "0 s"
    // and not a negative number. The reason appears in the text when offline; while connecting or
    // reconnecting it is left out.
    EXPECT_EQ(link_text(c.status), QString::fromUtf8(c.text));
    LinkIndicator strip;
    // isVisible is false for any child of a hidden window. Without this, the retry check would
    // fail in the rows that expect a button.
    strip.show();
    strip.set_status(c.status);
    EXPECT_EQ(strip.text_label()->text(), QString::fromUtf8(c.text));
    EXPECT_EQ(strip.retry_button()->isVisible(), c.retry_shown);
}

// Seconds are rounded up: "in 0 s" only when the wait is over.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkTextTest,
    testing::Values(
        LinkCase{{LinkState::Connected, "", 0ms}, "Connected", false},
        LinkCase{{LinkState::Connecting, "link lost", 0ms}, "Connecting\u2026", false},
        LinkCase{{LinkState::Reconnecting, "link lost", 1ms}, "Reconnecting in 1 s", true},
        LinkCase{{LinkState::Reconnecting, "", 1000ms}, "Reconnecting in 1 s", true},
        LinkCase{{LinkState::Reconnecting, "", 1001ms}, "Reconnecting in 2 s", true},
        LinkCase{{LinkState::Reconnecting, "", 29'999ms}, "Reconnecting in 30 s", true},
        LinkCase{{LinkState::Reconnecting, "", 0ms}, "Reconnecting in 0 s", true},
        LinkCase{{LinkState::Reconnecting, "", -5ms}, "Reconnecting in 0 s", true},
        LinkCase{{LinkState::Offline, "signed out", 0ms}, "Offline: signed out", false},
        LinkCase{{LinkState::Offline, "<b>banned</b>", 0ms}, "Offline: <b>banned</b>", false},
        LinkCase{{LinkState::Offline, "", 0ms}, "Offline", false}));

TEST(LinkIndicator, RetryNowIsReportedAndLongReasonsAreCut) {
    LinkIndicator strip;
    strip.show();
    int retries = 0;
    QObject::connect(&strip, &LinkIndicator::retry_requested, [&] { ++retries; });
    strip.set_status({LinkState::Reconnecting, "connection refused", 4200ms});
    strip.retry_button()->click();
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(strip.retry_button()->text(), QStringLiteral("Retry now"));
    // The reason stays in the tooltip, as text.
    EXPECT_EQ(strip.toolTip(), QStringLiteral("<p>connection refused</p>"));

    // The label and the tooltip have separate limits: from 5000 characters the label keeps fewer
    // than 200, while the tooltip may hold up to about a thousand.
    strip.set_status({LinkState::Offline, std::string(5000, 'x'), 0ms});
    const QString shown = strip.text_label()->text();
    EXPECT_LT(shown.size(), 200);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Offline: xxx")));
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    // A QLabel left at its default guesses whether a text is rich text. Plain text makes tags in a
    // reason appear as typed.
    EXPECT_EQ(strip.text_label()->textFormat(), Qt::PlainText);
    EXPECT_LT(strip.toolTip().size(), 1100);
}

TEST(Clipped, CutsWithEllipsisAndKeepsSurrogatePairsWhole) {
    EXPECT_EQ(theme::clipped(QStringLiteral("abc"), 3), QStringLiteral("abc"));
    // The ellipsis counts towards the limit: with 3, two characters stay and the third place goes
    // to the ellipsis.
    EXPECT_EQ(theme::clipped(QStringLiteral("abcd"), 3), QStringLiteral("ab\u2026"));
    // "a" then an emoji (two UTF-16 units): cutting after 2 units would split it.
    EXPECT_EQ(theme::clipped(QStringLiteral("a\U0001F642bc"), 3), QStringLiteral("a\u2026"));
    // A limit of 0 still gives the ellipsis, so the result can be one character longer than the
    // limit. A cut text is never shown as nothing.
    EXPECT_EQ(theme::clipped(QStringLiteral("abc"), 0), QStringLiteral("\u2026"));
}

// Keeps the order of banners(), which the tests below expect to be oldest first.
std::vector<QString> texts_of(const NoticeStack& stack) {
    std::vector<QString> out;
    for (auto* banner : stack.banners()) {
        out.push_back(banner->text());
    }
    return out;
}

TEST(NoticeStack, KeepsTheNewestFewAndFoldsRepeats) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Adding it to the layout makes it a child of the window, which deletes it. The reference
    // below is valid for as long as the window lives.
    auto* stack_widget = new NoticeStack;
    layout->addWidget(stack_widget);
    window.show();
    NoticeStack& stack = *stack_widget;
    // Takes no room while empty.
    EXPECT_FALSE(stack.isVisible());
    // Five posts with room for three: "error 1" and "error 2" are pushed out by the fourth and
    // fifth.
    for (int i = 1; i <= 5; ++i) {
        stack.post(NoticeKind::Error, QStringLiteral("error %1").arg(i));
    }
    // The lists below are written for a limit of three, so another limit stops the test here
    // instead of failing in each comparison.
    ASSERT_EQ(MAX_NOTICES, 3u);
    EXPECT_EQ(texts_of(stack),
              (std::vector<QString>{QStringLiteral("error 3"), QStringLiteral("error 4"),
                                    QStringLiteral("error 5")}));
    // A repeat moves to the end instead of showing twice.
    stack.post(NoticeKind::Error, QStringLiteral("error 3"));
    EXPECT_EQ(texts_of(stack),
              (std::vector<QString>{QStringLiteral("error 4"), QStringLiteral("error 5"),
                                    QStringLiteral("error 3")}));
    // The same words as information are another notice.
    stack.post(NoticeKind::Info, QStringLiteral("error 3"));
    // The information did not fold into the error with the same words, so it took a place of its
    // own and "error 4" dropped out. What is left is "error 5" and "error 3" as errors, then
    // "error 3" as information.
    ASSERT_EQ(stack.banners().size(), 3u);
    EXPECT_EQ(stack.banners().back()->kind(), NoticeKind::Info);
    EXPECT_TRUE(stack.isVisible());
}

TEST(NoticeStack, DismissedOrExpiredBannersGo) {
    NoticeStack stack;
    stack.show();
    stack.post(NoticeKind::Error, QStringLiteral("stays until closed"));
    ASSERT_EQ(stack.banners().size(), 1u);
    // The banner has left banners() by the time click() returns, so no wait is needed. With the
    // last banner gone the stack hides itself.
    stack.banners()[0]->close_button()->click();
    EXPECT_TRUE(stack.banners().empty());
    EXPECT_TRUE(stack.isHidden());

    // Set before the post it is meant for.
    stack.set_lifetime(50ms);
    stack.post(NoticeKind::Info, QStringLiteral("short-lived"));
    EXPECT_EQ(stack.banners().size(), 1u);
    // The banner goes by a timer, which needs the event loop that wait_until runs. Five seconds is
    // a wide limit for 50 ms, so a slow machine does not fail the test.
    EXPECT_TRUE(wait_until([&] { return stack.banners().empty(); }, 5s));
    EXPECT_TRUE(stack.isHidden());
}

TEST(NoticeBanner, ShowsPlainCutSelectableText) {
    NoticeBanner banner(NoticeKind::Error, QStringLiteral("<img src=x> ") + QString(2000, 'y'));
    EXPECT_EQ(banner.text_label()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(banner.text().startsWith(QStringLiteral("<img src=x> yyy")));
    // 2012 characters go in, and the text comes out at exactly the limit, so what marks the cut is
    // counted in it.
    EXPECT_EQ(banner.text().size(), MAX_NOTICE_CHARS);
    EXPECT_TRUE(banner.text_label()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(MessageBubbleDelivery, PendingSentFailedAndRetry) {
    MessageBubble bubble(QStringLiteral("me"), QStringLiteral("hello"), true);
    bubble.show();
    // An own bubble has no state until set_delivery is first called. Until then mark_label is null
    // and must not be read.
    EXPECT_FALSE(bubble.delivery());
    EXPECT_EQ(bubble.mark_label(), nullptr);

    bubble.set_delivery(DeliveryState::Pending);
    auto* row = qobject_cast<QHBoxLayout*>(bubble.layout());
    // Stops the test if the row is shorter, because itemAt would return null for a place that does
    // not exist.
    ASSERT_EQ(row->count(), 3);
    // Stretch, then the state, then the bubble itself.
    EXPECT_NE(row->itemAt(0)->spacerItem(), nullptr);
    EXPECT_EQ(row->itemAt(2)->widget(), bubble.text_label());
    EXPECT_EQ(bubble.delivery(), DeliveryState::Pending);
    EXPECT_EQ(bubble.mark_label()->text(), QStringLiteral("\u25F7"));
    EXPECT_EQ(bubble.mark_label()->toolTip(), QStringLiteral("Waiting to be sent"));
    // While it waits, the bubble has a darker background than the one expected after sending, so
    // the two states differ in more than the mark.
    EXPECT_TRUE(
        bubble.text_label()->styleSheet().startsWith(QStringLiteral("background-color: #8a2a33;")));
    // The retry button and the reason label exist in this state too, hidden. They can be asked
    // about without a null check once a state is set.
    EXPECT_FALSE(bubble.retry_button()->isVisible());
    EXPECT_FALSE(bubble.reason_label()->isVisible());

    bubble.set_delivery(DeliveryState::Sent);
    EXPECT_EQ(bubble.mark_label()->text(), QStringLiteral("\u2713"));
    EXPECT_EQ(bubble.text_label()->styleSheet(),
              QStringLiteral("background-color: #e6394a; color: white; border-radius: 12px; "
                             "padding: 8px 12px;"));

    int retries = 0;
    QObject::connect(&bubble, &MessageBubble::retry_requested, [&] { ++retries; });
    bubble.set_delivery(DeliveryState::Failed, QStringLiteral("<i>too large</i>"));
    EXPECT_EQ(bubble.mark_label()->text(), QStringLiteral("\u26A0 Not sent"));
    EXPECT_TRUE(bubble.reason_label()->isVisible());
    EXPECT_EQ(bubble.reason_label()->text(), QStringLiteral("<i>too large</i>"));
    // The reason may hold tags, and they have to appear as typed.
    EXPECT_EQ(bubble.reason_label()->textFormat(), Qt::PlainText);
    ASSERT_TRUE(bubble.retry_button()->isVisible());
    // The click is reported by a signal. Sending again is up to whoever listens, so the test sets
    // the next state itself further down.
    bubble.retry_button()->click();
    EXPECT_EQ(retries, 1);
    // Still one status widget after three states.
    EXPECT_EQ(row->count(), 3);

    bubble.set_delivery(DeliveryState::Pending);
    EXPECT_FALSE(bubble.retry_button()->isVisible());
    // A new attempt clears the old reason, so it can't appear beside a later state it does not
    // belong to.
    EXPECT_TRUE(bubble.reason_label()->text().isEmpty());
}

TEST(MessageBubbleDelivery, LongReasonIsOneCutLineWithTheRestInTheTooltip) {
    MessageBubble bubble(QStringLiteral("me"), QStringLiteral("hello"), true);
    bubble.show();
    const QString reason =
        QStringLiteral("the relay refused this text because ") + QString(300, 'z');
    bubble.set_delivery(DeliveryState::Failed, reason);
    const QString shown = bubble.reason_label()->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("the relay")));
    EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
    // Without wrapping, a long reason can't make the row taller. Its width is held to 240 pixels
    // instead.
    EXPECT_FALSE(bubble.reason_label()->wordWrap());
    EXPECT_LE(bubble.reason_label()->sizeHint().width(), 240);
    EXPECT_TRUE(bubble.reason_label()->toolTip().startsWith(
        QStringLiteral("<p>the relay refused this text because zzz")));
    // The tooltip is cut as well: the reason has 336 characters, and fewer than 140 are left, tags
    // included.
    EXPECT_LT(bubble.reason_label()->toolTip().size(), 140);
}

// Short texts stay on one line; long ones wrap at the bubble's maximum width.
TEST(MessageBubble, WidthFollowsTheTextUpToTheMaximum) {
    MessageBubble short_one(QStringLiteral("me"), QStringLiteral("Sent you the chapter list"),
                            true);
    MessageBubble long_one(
        QStringLiteral("me"),
        QStringLiteral("Are we still on for the book club tonight? ").repeated(3), true);
    // The size hints are enough here, so neither bubble has to be shown. The maximum is 420
    // pixels: the short text must stay below it, and the long one must reach it exactly and grow
    // in height.
    const QSize one_line = short_one.text_label()->sizeHint();
    const QSize wrapped = long_one.text_label()->sizeHint();
    EXPECT_LT(one_line.width(), 420);
    // Wider than the bare text, since the padding needs room too. A hint as narrow as the text
    // would make it wrap.
    EXPECT_GT(one_line.width(), short_one.text_label()->fontMetrics().horizontalAdvance(
                                    QStringLiteral("Sent you the chapter list")));
    EXPECT_EQ(wrapped.width(), 420);
    EXPECT_GT(wrapped.height(), one_line.height());
    // The hinted width really holds the short text on one line.
    EXPECT_EQ(one_line.height(), short_one.text_label()->heightForWidth(420));
}

TEST(MessageBubbleDelivery, PeerTextsCarryNoState) {
    MessageBubble bubble(QStringLiteral("bob"), QStringLiteral("hi"), false);
    // On a peer's bubble the call has no effect, even with a failure and a reason: no state is
    // stored and no mark is made.
    bubble.set_delivery(DeliveryState::Failed, QStringLiteral("x"));
    EXPECT_FALSE(bubble.delivery());
    EXPECT_EQ(bubble.mark_label(), nullptr);
    EXPECT_EQ(bubble.layout()->count(), 3);
}

} // namespace
} // namespace vesparo
