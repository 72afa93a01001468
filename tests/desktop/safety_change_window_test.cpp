// A verified contact's keys change while alice's window is open, on the real
// relay over TLS (safety_change_scene.h): the window shows the stored note,
// drops the verified mark at once and blocks sending behind a banner until
// alice accepts the new number.
#include "desktop_harness.h"
#include "message_bubble.h"
#include "notice_banner.h"
#include "safety_change_scene.h"
#include "safety_number_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>

namespace vesparo::test {
namespace {

TEST(SafetyChangeWindow, NewKeysOfAVerifiedPeerBlockSendingUntilAccepted) {
    SafetyChangeScene s({fresh_id("alice"), fresh_id("bob"), fresh_id("mallory")});
    ASSERT_TRUE(s.verify_bob());
    MainWindow& w = *s.window;
    EXPECT_FALSE(w.safety_banner->isVisible());
    EXPECT_TRUE(w.send_button->isEnabled());
    const QString blocked = QString::fromStdString(s.bob_id) +
                            QStringLiteral("'s safety number has changed. Compare it again "
                                           "before you send.");

    ASSERT_TRUE(s.change_bobs_keys("it is me, bob"));
    EXPECT_TRUE(w.safety_banner->isVisible());
    EXPECT_EQ(w.safety_banner->text(), blocked);
    EXPECT_TRUE(w.safety_verify_button->isVisible());
    EXPECT_TRUE(w.accept_number_button->isVisible());
    EXPECT_EQ(w.accept_number_button->text(), QStringLiteral("Accept the new number"));
    EXPECT_FALSE(w.send_button->isEnabled());
    // The mark is gone from the header and the friends list.
    EXPECT_FALSE(w.peer_verified_lbl->isVisible());
    EXPECT_FALSE(s.bob_item()->data(MainWindow::VERIFIED_ROLE).toBool());
    EXPECT_FALSE(s.bob_item()->text().contains(QStringLiteral("\u2714")));
    // One wording: the note the session stored, above the text with the new keys.
    const std::string note = s.stored_change_note();
    EXPECT_EQ(note, s.bob_id + "'s safety number has changed.");
    std::vector<std::string> seen;
    for (const QString& line : s.shown()) {
        seen.push_back(line.toStdString());
    }
    const auto shown_note = std::find(seen.begin(), seen.end(), "note:" + note);
    ASSERT_NE(shown_note, seen.end());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "note:" + note), 1);
    EXPECT_LT(shown_note, std::find(seen.begin(), seen.end(), "it is me, bob"));

    // A send meanwhile is refused in the banner: no box, no failed bubble, the
    // text back in the composer, nothing queued.
    {
        BoxCloser boxes;
        w.composer_input->setText(QStringLiteral("secret"));
        w._send_message();
        settle();
        EXPECT_TRUE(boxes.boxes.empty());
    }
    EXPECT_EQ(w.composer_input->text(), QStringLiteral("secret"));
    EXPECT_EQ(w.safety_banner->text(), blocked);
    EXPECT_EQ(s.bubble_with(QStringLiteral("secret")), nullptr);
    EXPECT_TRUE(s.alice->outbox_snapshot().empty());

    // "Verify…" opens the dialog on the new number, to be compared again.
    w.safety_verify_button->click();
    ASSERT_TRUE(w.verify_dialog);
    EXPECT_TRUE(
        w.verify_dialog->problem_label->text().contains(QStringLiteral("compare it again")));
    EXPECT_EQ(w.verify_dialog->digits(), s.alice->safety_number_with(s.bob_id)->digits);
    EXPECT_TRUE(w.verify_dialog->mark_button->isVisible());
    w.verify_dialog->close();

    w.accept_number_button->click();
    EXPECT_FALSE(w.safety_banner->isVisible());
    EXPECT_TRUE(w.send_button->isEnabled());
    EXPECT_FALSE(w.peer_verified_lbl->isVisible());
    EXPECT_FALSE(s.alice->sending_blocked(s.bob_id));
    w.send_button->click();
    EXPECT_TRUE(w.composer_input->text().isEmpty());
    EXPECT_TRUE(wait_until([&] {
        MessageBubble* sent = s.bubble_with(QStringLiteral("secret"));
        return sent && sent->delivery() == DeliveryState::Sent;
    })) << "the text did not reach the relay";
}

// Comparing the new number in the dialog and marking it verified unblocks
// sending at once, with the mark back in the header.
TEST(SafetyChangeWindow, MarkingTheNewNumberVerifiedUnblocksSending) {
    SafetyChangeScene s({fresh_id("alice"), fresh_id("bob"), fresh_id("mallory")});
    ASSERT_TRUE(s.verify_bob());
    MainWindow& w = *s.window;
    const std::string before = s.alice->safety_number_with(s.bob_id)->digits;
    ASSERT_TRUE(s.change_bobs_keys("new phone"));
    ASSERT_TRUE(w.safety_banner->isVisible());

    w.safety_verify_button->click();
    ASSERT_TRUE(w.verify_dialog);
    EXPECT_NE(w.verify_dialog->digits(), before);
    w.verify_dialog->mark_button->click();
    EXPECT_TRUE(w.verify_dialog->is_verified());
    EXPECT_FALSE(w.safety_banner->isVisible());
    EXPECT_TRUE(w.send_button->isEnabled());
    EXPECT_TRUE(w.peer_verified_lbl->isVisible());
    EXPECT_TRUE(s.alice->is_verified(s.bob_id));
    EXPECT_FALSE(s.alice->sending_blocked(s.bob_id));
    w.verify_dialog->close();
}

} // namespace
} // namespace vesparo::test
