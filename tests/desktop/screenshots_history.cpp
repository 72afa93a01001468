/*
 * Fills a history store with conversations, attaches a window to it and saves pictures of that
 * window and of the box asked before a deletion. The stored rows go in before the window is
 * attached; link state, contacts and a newly arriving text are then fed in by hand. The pictures
 * depend on each other's order, since the scrolled one continues from the conversation opened for
 * the first.
 */
#include "screenshots_history.h"

#include "desktop_harness.h"
#include "history_window_support.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>

#include <array>
#include <iostream>

namespace vesparo::test {
namespace {

constexpr std::array<const char*, 8> LINES = {
    "Did you get the tickets?",
    "Yes, two seats in row F \U0001F3AD",
    "Great, what time does it start?",
    "Doors at 7, the play at 7:30",
    "Shall we eat before? There is a ramen place next door",
    "Perfect, I'll book a table for 6",
    "See you there!",
    "\U0001F44D",
};

// The condition never holds, so every picture is preceded by a 200 ms wait. The result is false
// when the image could not be written.
bool save(QWidget* widget, const QString& dir, const QString& name) {
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    const QString path = dir + QLatin1Char('/') + name;
    const bool ok = widget->grab().save(path);
    std::cout << (ok ? "wrote " : "FAILED to write ") << path.toStdString() << std::endl;
    return ok;
}

// Writes one note followed by count texts, so 140 texts make 141 rows. The last row is then marked
// Pending; with a count of zero that would be the note itself.
void fill_story(HistoryStore& store, const std::string& peer, int count) {
    std::vector<vesparo::HistoryEntry> rows;
    vesparo::HistoryEntry note;
    note.peer = peer;
    note.kind = EntryKind::Note;
    note.note = NoteType::SessionEstablished;
    rows.push_back(note);
    for (int i = 0; i < count; ++i) {
        // The lines repeat every eight rows: the last of 140 has i = 139, and 139 % 8 = 3 picks
        // the fourth line.
        rows.push_back(stored_text(peer, i, LINES[static_cast<size_t>(i) % LINES.size()]));
    }
    rows.back().state = StoredState::Pending;
    store.append_all(rows);
}

} // namespace

bool history_shots(const QString& dir) {
    HistoryWindow h("alice");
    // Two pages back reach its start (the note that the session began).
    fill_story(*h.store, "bob", 140);
    for (int i = 0; i < 3; ++i) {
        h.store->append(stored_text("dave", i * 2, "Are you coming on Saturday?"));
    }
    h.store->append(stored_text("erin", 0, "Call me when you can"));
    h.attach();
    h.session->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    h.window->_handle_contacts_list({UserSummary{"bob", "blue_wolf", "Theatre fan", true},
                                     UserSummary{"dave", "red_fox", "", false},
                                     UserSummary{"erin", "purple_owl", "", true}});
    h.open(QStringLiteral("bob"));
    // Bob's conversation is the open one, so this text arrives for a contact who is not on screen.
    h.arrive("dave", "Let me know by Friday");
    bool ok = save(h.window.get(), dir, QStringLiteral("history-conversation.png"));

    // Back to the start: each time at the top loads the page above.
    for (int i = 0; i < 4; ++i) {
        // Each round lets the page being shown finish before jumping to the top, then leaves 100
        // ms for the next load to begin. Four rounds are more than the two pages needed.
        wait_until([&] { return !h.window->showing_history(); }, std::chrono::seconds(5));
        h.view().verticalScrollBar()->setValue(0);
        wait_until([] { return false; }, std::chrono::milliseconds(100));
    }
    wait_until([&] { return !h.window->showing_history(); }, std::chrono::seconds(5));
    // The bar is set to the top once more after the last load, so the picture starts at the oldest
    // row shown.
    h.view().verticalScrollBar()->setValue(0);
    ok &= save(h.window.get(), dir, QStringLiteral("history-scrolled-back.png"));

    // The watcher has to exist before the menu action runs, because it answers the box while that
    // action is in progress. Rejecting the box declines the question.
    DialogWatcher watcher([&](QDialog* dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            ok &= save(box, dir, QStringLiteral("delete-conversation-box.png"));
            box->reject();
        }
    });
    // The menu is owned here and freed on return. The code relies on the first action being the
    // one that opens the box, so reordering the menu changes what is triggered.
    std::unique_ptr<QMenu> menu(h.window->contact_menu(QStringLiteral("bob")));
    menu->actions().front()->trigger();
    return ok;
}

} // namespace vesparo::test
