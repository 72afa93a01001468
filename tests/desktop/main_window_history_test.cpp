// The main window on a real history file: paging through a long conversation,
// following new texts, unread counts and deleting a conversation.
#include "desktop_harness.h"
#include "history_window_support.h"
#include "message_bubble.h"
#include "system_note.h"
#include "theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>

namespace vesparo::test {
namespace {

// Cast to int because the view's count and the text numbers compared with it are ints.
constexpr int PAGE = static_cast<int>(MainWindow::HISTORY_PAGE);
// The most entries the view may hold at once; scrolling further drops pages at the far end.
constexpr int MAX_HELD = PAGE * static_cast<int>(MainWindow::HISTORY_PAGES_HELD);

QString text_n(int i) {
    return QStringLiteral("text %1").arg(i);
}

QScrollBar* bar(const HistoryWindow& h) {
    return h.view().verticalScrollBar();
}

// Every shown text is "text N", N rising by one from top to bottom.
void expect_consecutive(const HistoryWindow& h) {
    // The number is read after the five characters of "text ": if the first entry is "text 9950",
    // the one at i = 3 must be "text 9953". An empty view passes, and a failed assertion leaves
    // only this helper, not the calling test.
    const auto texts = h.shown();
    for (size_t i = 1; i < texts.size(); ++i) {
        ASSERT_EQ(texts[i], text_n(texts[0].mid(5).toInt() + static_cast<int>(i)));
    }
}

// Where a widget sits in the viewport.
int offset_of(const HistoryWindow& h, QWidget* w) {
    // A widget's y counts from the top of the scrolled content: at y 1200 with the bar at 1000 it
    // sits 200 pixels below the viewport's top. Rows added above raise y and the bar together, so
    // an unchanged offset means that nothing moved on screen.
    return w->y() - bar(h)->value();
}

TEST(HistoryWindow, ScrollsBackThroughTenThousandTextsPageByPage) {
    constexpr int TOTAL = 10'000;
    HistoryWindow h;
    // Filled before attach(), so the window meets a history that is already long.
    h.fill("bob", TOTAL);
    h.attach();
    h.open(QStringLiteral("bob"));

    // The newest page, newest at the bottom and in view.
    ASSERT_EQ(h.view().count(), PAGE);
    EXPECT_EQ(h.shown().front(), text_n(TOTAL - PAGE));
    EXPECT_EQ(h.shown().back(), text_n(TOTAL - 1));
    EXPECT_TRUE(h.view().at_bottom());
    // Odd numbers are the user's own texts, and the newest one here is 9,999.
    auto* own = qobject_cast<MessageBubble*>(h.view().widget_at(PAGE - 1));
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->mine());
    EXPECT_EQ(own->delivery(), DeliveryState::Sent);

    constexpr int PAGES_BACK = 12;
    for (int page = 1; page <= PAGES_BACK; ++page) {
        const int old_top = h.shown().front().mid(5).toInt();
        QWidget* top_widget = h.view().widget_at(0);
        bar(h)->setValue(0);
        // Measured after the jump to the top, since the jump itself moves the widget.
        const int before = offset_of(h, top_widget);
        // The older page comes above, a slice per pass of the event loop; the
        // text that was on top does not move meanwhile.
        ASSERT_TRUE(wait_until(
            [&] {
                // Checked on each poll, not just at the end, so a text that jumps and settles back
                // between two slices still fails the test.
                EXPECT_EQ(offset_of(h, top_widget), before);
                return h.shown().front() == text_n(old_top - PAGE);
            },
            5s))
            << "page " << page;
        EXPECT_EQ(offset_of(h, top_widget), before) << "page " << page;
        EXPECT_LE(h.view().count(), MAX_HELD);
        expect_consecutive(h);
    }
    // The first page plus twelve older ones have been passed, hence PAGES_BACK + 1.
    EXPECT_EQ(h.shown().front(), text_n(TOTAL - PAGE * (PAGES_BACK + 1)));

    // Back down: the dropped pages come back in order, up to the newest text.
    for (int step = 0; step < 40 && h.shown().back() != text_n(TOTAL - 1); ++step) {
        const QString old_bottom = h.shown().back();
        QWidget* bottom_widget = h.view().widget_at(h.view().count() - 1);
        bar(h)->setValue(bar(h)->maximum());
        const int before = offset_of(h, bottom_widget);
        ASSERT_TRUE(wait_until(
            [&] {
                EXPECT_EQ(offset_of(h, bottom_widget), before);
                // The last text changes as soon as part of a page is in, so the wait also needs
                // the window to have finished showing history. Otherwise the next round would
                // measure in the middle of a page.
                return h.shown().back() != old_bottom && !h.window->showing_history();
            },
            5s));
        EXPECT_LE(h.view().count(), MAX_HELD);
        expect_consecutive(h);
    }
    EXPECT_EQ(h.shown().back(), text_n(TOTAL - 1));
}

TEST(HistoryWindow, NewTextFollowsOnlyAtTheBottom) {
    HistoryWindow h;
    h.fill("bob", 120);
    h.attach();
    h.open(QStringLiteral("bob"));
    ASSERT_TRUE(h.view().at_bottom());

    h.arrive("bob", "arrives at the bottom");
    EXPECT_EQ(h.shown().back(), QStringLiteral("arrives at the bottom"));
    QWidget* newest = h.view().widget_at(h.view().count() - 1);
    EXPECT_TRUE(h.view().at_bottom());
    // The lower edge of the new bubble, in viewport coordinates, must not lie below the visible
    // area.
    EXPECT_LE(newest->geometry().bottom() - bar(h)->value(), h.view().viewport()->height());

    // A third of the way down is neither at the bottom, where the view follows new texts, nor at
    // the very top.
    bar(h)->setValue(bar(h)->maximum() / 3);
    // Whatever the scroll set off has to finish before the position is recorded, or its effect
    // would be blamed on the text that arrives next.
    settle(100ms);
    const int value = bar(h)->value();
    QWidget* top = h.view().widget_at(0);
    const int top_offset = offset_of(h, top);
    h.arrive("bob", "arrives while scrolled up");
    EXPECT_EQ(h.shown().back(), QStringLiteral("arrives while scrolled up"));
    // The bar and the offset are both compared: a steady bar alone would not notice rows changing
    // above the reader.
    EXPECT_EQ(bar(h)->value(), value);
    EXPECT_EQ(offset_of(h, top), top_offset);
    EXPECT_FALSE(h.view().at_bottom());
}

// Texts that come one at a time keep the earlier ones in view, up to the pages held.
TEST(HistoryWindow, TextsArrivingOneByOneKeepTheEarlierOnes) {
    HistoryWindow h;
    h.fill("bob", 10);
    h.attach();
    h.open(QStringLiteral("bob"));
    // Ten stored texts and PAGE + 10 new ones make more than one page, so a view cut back to a
    // single page would lose "text 0".
    constexpr int ARRIVING = PAGE + 10;
    // Numbering goes on from the stored 0 to 9, which lets expect_consecutive check across the
    // join.
    for (int i = 10; i < 10 + ARRIVING; ++i) {
        h.arrive("bob", text_n(i).toStdString());
    }
    ASSERT_EQ(h.view().count(), 10 + ARRIVING);
    EXPECT_EQ(h.shown().front(), text_n(0));
    EXPECT_EQ(h.shown().back(), text_n(10 + ARRIVING - 1));
    expect_consecutive(h);
    EXPECT_TRUE(h.view().at_bottom());
}

TEST(HistoryWindow, NotesAndOwnStatesComeFromTheStoredRows) {
    HistoryWindow h;
    std::vector<vesparo::HistoryEntry> rows;
    vesparo::HistoryEntry note;
    note.peer = "bob";
    note.kind = EntryKind::Note;
    note.note = NoteType::SessionEstablished;
    rows.push_back(note);
    for (auto [state, text] :
         {std::pair{StoredState::Pending, "waiting"}, std::pair{StoredState::Failed, "refused"}}) {
        vesparo::HistoryEntry own = stored_text("bob", 1, text);
        // Both rows are built with the same number, so each gets its own ID here to stay distinct.
        own.message_id = std::string("out-") + text;
        own.state = state;
        rows.push_back(own);
    }
    // Stored before the window is attached, so the bubbles' states can come only from these rows
    // and not from live reports.
    h.store->append_all(rows);
    h.attach();
    h.open(QStringLiteral("bob"));
    ASSERT_EQ(h.view().count(), 3);
    EXPECT_NE(qobject_cast<SystemNote*>(h.view().widget_at(0)), nullptr);
    EXPECT_EQ(h.shown_at(0), QStringLiteral("Session established with bob"));
    EXPECT_EQ(qobject_cast<MessageBubble*>(h.view().widget_at(1))->delivery(),
              DeliveryState::Pending);
    EXPECT_EQ(qobject_cast<MessageBubble*>(h.view().widget_at(2))->delivery(),
              DeliveryState::Failed);
}

// The peer's chosen avatar, whether the relay told it before the conversation
// opened or after.
TEST(HistoryWindow, PeerBubblesShowThePeersAvatar) {
    HistoryWindow h;
    h.fill("bob", 4);
    h.fill("carol", 4);
    h.attach();
    // Only bob is in this list, which is why carol starts with the default avatar below.
    h.window->_handle_contacts_list({UserSummary{"bob", "blue_wolf", "", true}});
    auto peer_avatars = [&] {
        std::vector<QString> avatars;
        for (int i = 0; i < h.view().count(); ++i) {
            auto* bubble = qobject_cast<MessageBubble*>(h.view().widget_at(i));
            // Skips the user's own bubbles and any entry that is not a bubble. Four filled texts
            // alternate between both sides, so two avatars are left to compare.
            if (bubble && !bubble->mine()) {
                avatars.push_back(bubble->avatar_label()->text());
            }
        }
        return avatars;
    };
    h.open(QStringLiteral("bob"));
    EXPECT_EQ(peer_avatars(),
              std::vector<QString>(2, theme::avatar_emoji(QStringLiteral("blue_wolf"))));

    h.open(QStringLiteral("carol"));
    EXPECT_EQ(peer_avatars(),
              std::vector<QString>(2, theme::avatar_emoji(QStringLiteral("default"))));
    // Arrives while carol's conversation is open, and the avatars must change without opening it
    // again.
    h.window->_handle_contact_added(UserSummary{"carol", "green_frog", "", true}, true);
    EXPECT_EQ(peer_avatars(),
              std::vector<QString>(2, theme::avatar_emoji(QStringLiteral("green_frog"))));
}

QString item_text(const MainWindow& w, const QString& peer) {
    for (int i = 0; i < w.friends_list->count(); ++i) {
        // Matched by the ID kept in the item's data, because the visible text also carries a
        // presence dot, an avatar and perhaps a count. An absent peer gives an empty string, which
        // fails the endsWith checks.
        if (w.friends_list->item(i)->data(Qt::UserRole).toString() == peer) {
            return w.friends_list->item(i)->text();
        }
    }
    return {};
}

TEST(HistoryWindow, UnreadCountsBesideContactsAndInTheTitle) {
    HistoryWindow h;
    for (int i = 0; i < 3; ++i) {
        // The numbers 0, 2 and 4 are even and so make texts from the peer; odd ones would be the
        // user's own and not count as unread.
        h.store->append(stored_text("bob", i * 2, "from bob"));
    }
    h.store->append(stored_text("carol", 0, "from carol"));
    h.attach();

    EXPECT_TRUE(item_text(*h.window, QStringLiteral("bob")).endsWith(QStringLiteral("bob  (3)")));
    EXPECT_TRUE(
        item_text(*h.window, QStringLiteral("carol")).endsWith(QStringLiteral("carol  (1)")));
    // The title carries the sum over all conversations: 3 from bob and 1 from carol.
    EXPECT_EQ(h.window->windowTitle(), QStringLiteral("Vesparo -- me (4)"));

    h.open(QStringLiteral("bob"));
    EXPECT_EQ(h.store->unread_count("bob"), 0);
    // Ending in the bare name shows that the "  (3)" suffix is gone. Opening bob takes his 3 off
    // the title's 4 and leaves 1.
    EXPECT_TRUE(item_text(*h.window, QStringLiteral("bob")).endsWith(QStringLiteral("bob")));
    EXPECT_EQ(h.window->windowTitle(), QStringLiteral("Vesparo -- me (1)"));

    // Another conversation is open: carol's text counts.
    h.arrive("carol", "again");
    // One stored text and one that came live: the count continues from the history and does not
    // restart.
    EXPECT_EQ(h.window->unread_of(QStringLiteral("carol")), 2);
    EXPECT_EQ(h.window->windowTitle(), QStringLiteral("Vesparo -- me (2)"));
    h.open(QStringLiteral("carol"));
    EXPECT_EQ(h.store->unread_count("carol"), 0);
    EXPECT_EQ(h.window->windowTitle(), QStringLiteral("Vesparo -- me"));
}

TEST(HistoryWindow, UnreadCountsWithoutHistoryAreCountedLive) {
    HistoryWindow h("me", HistoryWindow::Identity::Anonymous);
    h.attach();
    // An anonymous identity has no history, so the counts and texts checked below can only be held
    // in memory.
    ASSERT_EQ(h.window->history(), nullptr);
    h.session->on_message("dave", "one", false);
    h.session->on_message("dave", "two", false);
    EXPECT_EQ(h.window->unread_of(QStringLiteral("dave")), 2);
    EXPECT_EQ(h.window->windowTitle(), QStringLiteral("Vesparo -- me (2)"));
    h.open(QStringLiteral("dave"));
    EXPECT_EQ(h.window->unread_of(QStringLiteral("dave")), 0);
    EXPECT_EQ(h.window->windowTitle(), QStringLiteral("Vesparo -- me"));
    EXPECT_EQ(h.view().count(), 2);
}

TEST(HistoryWindow, DeleteConversationAsksFirst) {
    struct Case {
        QString button;
        bool deleted;
    };
    for (const Case& c :
         {Case{QStringLiteral("Cancel"), false}, Case{QStringLiteral("Delete"), true}}) {
        SCOPED_TRACE(c.button.toStdString());
        HistoryWindow h;
        h.fill("bob", 30);
        h.fill("carol", 5);
        h.attach();
        h.open(QStringLiteral("bob"));
        ASSERT_EQ(h.view().count(), 30);

        QString asked;
        // Set up before the menu action is triggered, because the question has to be answered
        // while trigger() is still running.
        DialogWatcher watcher([&](QDialog* dialog) {
            auto* box = qobject_cast<QMessageBox*>(dialog);
            ASSERT_NE(box, nullptr);
            // Read before a button is clicked, as the click closes the box.
            asked = box->text();
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == c.button) {
                    button->click();
                }
            }
        });
        // The caller owns the menu that contact_menu returns.
        std::unique_ptr<QMenu> menu(h.window->contact_menu(QStringLiteral("bob")));
        ASSERT_EQ(menu->actions().size(), 1);
        EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Delete conversation"));
        menu->actions()[0]->trigger();

        EXPECT_EQ(asked, QStringLiteral("Delete the conversation with bob? This removes its "
                                        "texts from this computer."));
        // The limit of 50 lies above the 30 stored texts, so a full count means that not one was
        // removed.
        EXPECT_EQ(h.store->latest("bob", 50).entries.size(), c.deleted ? 0u : 30u);
        EXPECT_EQ(h.view().count(), c.deleted ? 0 : 30);
        // Deleting bob's conversation must leave carol's rows alone, whichever button was pressed.
        EXPECT_EQ(h.store->latest("carol", 50).entries.size(), 5u);
    }
}

TEST(HistoryWindow, PreviewSettingIsKeptForTheUser) {
    HistoryWindow h;
    h.attach();
    EXPECT_TRUE(h.window->show_previews());
    h.window->set_show_previews(false);
    // The old window goes first. Assigning the new one directly would build it while the old still
    // lived, and the setting might not yet have been written.
    h.window.reset();
    h.window = std::make_unique<MainWindow>(*h.session, QStringLiteral("invite.test"));
    EXPECT_FALSE(h.window->show_previews());
    // Masked to the permission bits, the mode must be exactly read and write for the owner, with
    // nothing for group or others.
    EXPECT_EQ(std::filesystem::status(h.dir / "me_window.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

} // namespace
} // namespace vesparo::test
