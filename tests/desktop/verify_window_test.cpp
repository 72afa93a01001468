// "Verify…" in the main window on a real history file: the dialog shows the
// number both sides compute, and marking or clearing verification updates the
// stored pin, the friends list and the conversation header.
#include "desktop_harness.h"
#include "history_window_support.h"
#include "safety_number_dialog.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

namespace vesparo::test {
namespace {

QListWidgetItem* friend_item(MainWindow& window, const QString& peer) {
    for (int i = 0; i < window.friends_list->count(); ++i) {
        if (window.friends_list->item(i)->data(Qt::UserRole).toString() == peer) {
            return window.friends_list->item(i);
        }
    }
    return nullptr;
}

// A window for "alice" with her unlocked keys, a stored conversation with
// "bob" and bob's keys pinned.
struct VerifyWindow {
    HistoryWindow h{"alice"};
    SafetyIdentity alice = h.unlock_identity();
    IdentityKeys bob;

    VerifyWindow() {
        h.fill("bob", 4);
        bob = h.pin_new_keys("bob");
        h.attach();
        h.open(QStringLiteral("bob"));
    }

    SafetyNumberDialog* open_dialog() {
        h.window->verify_button->click();
        return h.window->verify_dialog.data();
    }

    // The marks the window shows for bob, and the stored one, agree with `verified`.
    void expect_marks(bool verified) const {
        EXPECT_EQ(h.store->verified("bob"), verified);
        QListWidgetItem* item = friend_item(*h.window, QStringLiteral("bob"));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->data(MainWindow::VERIFIED_ROLE).toBool(), verified);
        EXPECT_EQ(item->text().contains(QStringLiteral("\u2714")), verified);
        EXPECT_EQ(h.window->peer_verified_lbl->isVisible(), verified);
    }
};

TEST(VerifyWindow, DialogShowsTheNumberBothSidesCompute) {
    VerifyWindow v;
    EXPECT_TRUE(v.h.window->verify_button->isEnabled());
    SafetyNumberDialog* dialog = v.open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Verify safety number"));
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->peer_id, QStringLiteral("bob"));
    // Bob's side computes it from his keys and alice's public ones.
    const std::string bobs_view =
        safety_number({"bob", v.bob.ed25519_public, v.bob.x25519_public}, v.alice);
    EXPECT_EQ(dialog->number_label->text().simplified().remove(QLatin1Char(' ')).toStdString(),
              bobs_view);
    EXPECT_FALSE(dialog->is_verified());
    v.expect_marks(false);
}

TEST(VerifyWindow, MarkAndClearUpdateTheStoreTheListAndTheHeader) {
    VerifyWindow v;
    SafetyNumberDialog* dialog = v.open_dialog();
    ASSERT_NE(dialog, nullptr);

    dialog->mark_button->click();
    EXPECT_TRUE(dialog->is_verified());
    v.expect_marks(true);

    dialog->clear_button->click();
    EXPECT_FALSE(dialog->is_verified());
    v.expect_marks(false);

    // A mark stored before the window opens shows at once.
    v.h.store->set_verified("bob", true);
    v.h.attach(); // a new window reads the store afresh
    v.h.open(QStringLiteral("bob"));
    v.expect_marks(true);
    ASSERT_NE(v.open_dialog(), nullptr);
    EXPECT_TRUE(v.h.window->verify_dialog->is_verified());
}

// The dialog marks only the number the user compared: keys that changed again
// while it was open are refused; the new number, compared afresh, is taken.
TEST(VerifyWindow, OnlyTheComparedNumberIsMarkedVerified) {
    VerifyWindow v;
    v.h.pin_new_keys("bob");
    SafetyNumberDialog* dialog = v.open_dialog();
    ASSERT_NE(dialog, nullptr);
    const std::string compared = dialog->digits();
    v.h.pin_new_keys("bob"); // changed again before the user clicks
    dialog->mark_button->click();
    EXPECT_FALSE(dialog->is_verified());
    EXPECT_FALSE(dialog->problem_label->isHidden());
    EXPECT_TRUE(dialog->problem_label->text().contains(QStringLiteral("keys changed")));
    v.expect_marks(false);

    dialog = v.open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_NE(dialog->digits(), compared);
    dialog->mark_button->click();
    EXPECT_TRUE(dialog->is_verified());
    v.expect_marks(true);
    EXPECT_FALSE(v.h.store->pin("bob")->pending);
}

TEST(VerifyWindow, NoNumberBeforeThePeersKeysAreKnown) {
    VerifyWindow v;
    v.h.fill("carol", 2);
    v.h.attach(); // a new window reads the store afresh
    v.h.open(QStringLiteral("carol"));
    BoxCloser boxes;
    v.h.window->verify_button->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, QStringLiteral("Verify safety number"));
    EXPECT_TRUE(boxes.boxes[0].text.contains(QStringLiteral("no safety number with carol")));
    EXPECT_EQ(v.h.window->verify_dialog, nullptr);
}

} // namespace
} // namespace vesparo::test
