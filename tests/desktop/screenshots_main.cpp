// Builds the desktop windows against a real relay, fills them with a short
// conversation and saves each as a PNG: the sign-in dialog, the main window (with
// the link strip in each state, own texts in each delivery state and banners),
// the profile dialog, a group box and a group conversation with three senders; then a window on a
// stored history and the safety number dialog with the verified marks, and the banner of a verified
// contact whose safety number changed. Run under a display
// (scripts/screenshots.sh uses Xvfb).
#include "busy_window.h"
#include "desktop_harness.h"
#include "login_dialog.h"
#include "main_window.h"
#include "notice_banner.h"
#include "screenshots_group.h"
#include "screenshots_history.h"
#include "screenshots_verify.h"
#include "session.h"
#include "settings_dialog.h"
#include "theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <iostream>

using namespace vesparo;
using namespace vesparo::test;

namespace {

// Pending events are handled first so that queued layout and paint work reaches the picture. There
// is no further delay, so callers whose content needs time to arrive wait before calling.
bool save(QWidget* widget, const QString& dir, const QString& name) {
    QApplication::processEvents();
    const QString path = dir + QLatin1Char('/') + name;
    const bool ok = widget->grab().save(path);
    std::cout << (ok ? "wrote " : "FAILED to write ") << path.toStdString() << std::endl;
    return ok;
}

// Finds the row by the id stored under Qt::UserRole, not by its visible text. setCurrentRow does
// not emit itemClicked, so the signal is emitted by hand to run what a real click would. A peer
// not in the list leaves the selection as it was, which is why callers wait for the list to fill
// first.
void select_friend(MainWindow& window, const std::string& peer) {
    for (int i = 0; i < window.friends_list->count(); ++i) {
        if (window.friends_list->item(i)->data(Qt::UserRole).toString() ==
            QString::fromStdString(peer)) {
            window.friends_list->setCurrentRow(i);
            emit window.friends_list->itemClicked(window.friends_list->item(i));
        }
    }
}

void send(MainWindow& window, const QString& text) {
    window.composer_input->setText(text);
    window._send_message();
}

// The profile dialog reopened after a saved bio, showing it.
bool profile_shot(MainWindow& window, const QString& dir) {
    {
        // This watcher lives in its own block so that it is gone before the dialog opens a second
        // time. Otherwise it would fill in and save that dialog too, while the second watcher
        // tries to photograph it.
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) {
                settings->bio_input->setText(QStringLiteral("Reader, climber, tea person \u2615"));
                settings->save_button->click();
            }
        });
        window._open_settings();
    }
    // Stays false unless the dialog appears and its picture is written.
    bool ok = false;
    DialogWatcher watcher([&](QDialog* dialog) {
        if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) {
            ok = save(settings, dir, QStringLiteral("profile-dialog.png"));
            settings->reject();
        }
    });
    // The result is read straight after this call, so the dialog must have been handled by the
    // time it returns.
    window._open_settings();
    return ok;
}

// A fresh sign-in's window learns the bio and avatar from the relay; its
// profile dialog opens with them.
bool fresh_profile_shot(const QString& dir) {
    const std::string carol_id = "carol";
    const QString bio = QStringLiteral("Back from the hills \u2764\uFE0F and ready for tea");
    {
        // The first sign-in and its window end with this block, so the second one below cannot
        // take the bio from a window that already had it. The window is declared after the session
        // it refers to and is therefore destroyed before it.
        auto carol = connect_user(carol_id);
        if (!carol) {
            return false;
        }
        MainWindow window(*carol, QStringLiteral("vesparo.example"));
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) {
                settings->bio_input->setText(bio);
                settings->_select_avatar(QStringLiteral("purple_owl"));
                settings->save_button->click();
            }
        });
        window._open_settings();
        // Gives the saved profile 300 ms before the session is torn down at the end of the block.
        wait_until([] { return false; }, std::chrono::milliseconds(300));
    }
    auto carol = connect_user(carol_id, false);
    if (!carol) {
        return false;
    }
    MainWindow window(*carol, QStringLiteral("vesparo.example"));
    window.show();
    carol->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    // The label showing exactly the saved bio is the proof that it came back. If it never does,
    // the window picture is skipped and the result stays false, though the dialog is still opened
    // and saved.
    const bool known = wait_until([&] { return window.my_bio_lbl->text() == bio; });
    std::cout << "fresh sign-in shows the bio: " << (known ? "yes" : "NO") << std::endl;
    bool ok = known && save(&window, dir, QStringLiteral("profile-after-signin-window.png"));
    DialogWatcher watcher([&](QDialog* dialog) {
        if (auto* settings = qobject_cast<SettingsDialog*>(dialog)) {
            wait_until([] { return false; }, std::chrono::milliseconds(200));
            ok &= save(settings, dir, QStringLiteral("profile-after-signin.png"));
            settings->reject();
        }
    });
    window._open_settings();
    return ok;
}

// Closes banners through their own buttons, so that those raised for one picture do not show up in
// the next.
void dismiss_notices(MainWindow& window) {
    for (auto* banner : window.notices->banners()) {
        banner->close_button()->click();
    }
}

// The link strip in each state, as the session reports them.
bool link_shots(MainWindow& window, GuiSession& session, const QString& dir) {
    // Results are gathered with &=, which still calls save() after an earlier failure, so one bad
    // picture does not cost the others.
    bool ok = true;
    session.on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    ok &= save(&window, dir, QStringLiteral("link-connected.png"));
    // The delay is in milliseconds: 12'400 is 12.4 seconds until the next attempt.
    session.on_link_state(
        LinkStatus{LinkState::Reconnecting, "connection lost", std::chrono::milliseconds(12'400)});
    ok &= save(&window, dir, QStringLiteral("link-reconnecting.png"));
    session.on_link_state(LinkStatus{LinkState::Offline, "signed in on another device", {}});
    ok &= save(&window, dir, QStringLiteral("link-offline.png"));
    // The strip is left Connected for the pictures that follow. The wait below ends at once when
    // no conversation is open; otherwise it lasts until the peer's presence is no longer Unknown.
    session.on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    // Presence comes back with the contacts list the window asks for.
    wait_until([&] {
        return !window.active_peer ||
               window.presence_of(*window.active_peer) != MainWindow::Presence::Unknown;
    });
    return ok;
}

// Own texts waiting, sent and refused, then a relay error as a banner.
bool delivery_shots(MainWindow& window, GuiSession& session, const std::string& peer,
                    const QString& dir) {
    // Each text is first reported as Pending, and later updates find it by its id. shot-1 moves on
    // to Sent and shot-2 to Failed with a reason, while shot-3 gets no update and so stays Pending
    // in the picture.
    report_outgoing(
        session,
        OutgoingText{"shot-1", peer, "Sent you the chapter list", DeliveryState::Pending, {}});
    report_delivery(session, DeliveryUpdate{"shot-1", peer, DeliveryState::Sent, {}});
    report_outgoing(
        session,
        OutgoingText{"shot-2", peer, "Here is the photo of page 12", DeliveryState::Pending, {}});
    report_delivery(session, DeliveryUpdate{"shot-2", peer, DeliveryState::Failed,
                                            "message too large for the relay"});
    report_outgoing(
        session,
        OutgoingText{
            "shot-3", peer, "Running 5 minutes late, save me a seat!", DeliveryState::Pending, {}});
    bool ok = save(&window, dir, QStringLiteral("delivery-states.png"));
    // Raised only after the delivery picture is saved, so that one is taken without this banner.
    session.on_error("rate limited: too many requests, slow down");
    ok &= save(&window, dir, QStringLiteral("error-banner.png"));
    dismiss_notices(window);
    return ok;
}

// What long relay reasons do to the layout: cut at the edges, never wider.
bool long_text_shot(MainWindow& window, GuiSession& session, const QString& dir) {
    // 300 letters without a space give word wrapping no place to break. The third error below
    // covers the other case, a long reason made of ordinary words.
    const std::string word(300, 'x');
    // The order matters: the first banner is meant to be gone once the fourth arrives, leaving the
    // long second and third in view.
    session.on_error("first, pushed out by the fourth");
    session.on_error("second: " + word);
    session.on_error("third: the relay closed the link because the account was used elsewhere "
                     "at the same time, twice in one minute, so it asks you to sign in again");
    session.on_error("fourth");
    // The same unbreakable word goes to the link strip, so one picture covers both the banners and
    // the strip.
    session.on_link_state(LinkStatus{LinkState::Offline, "refused: " + word, {}});
    const bool ok = save(&window, dir, QStringLiteral("long-reasons.png"));
    // Banners and link state are put back, since the same window is used for later pictures.
    dismiss_notices(window);
    session.on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    return ok;
}

// Takes the pictures in sequence, each section building on the state the earlier ones left in the
// two windows. Returns 1 if the relay cannot be reached or if any step reports failure, otherwise
// 0. A failed picture does not stop the run, but a failed connection for either user does.
int run(const QString& dir) {
    bool ok = true;

    LoginDialog login;
    login.user_input->setText(QStringLiteral("alice"));
    login.pass_input->setText(QStringLiteral("correct horse"));
    login.show();
    ok &= save(&login, dir, QStringLiteral("signin.png"));
    login.hide();

    {
        // The block destroys the busy window before the main windows are created.
        BusyWindow busy(QStringLiteral("Unlocking your vault\u2026"));
        busy.show_now();
        ok &= save(&busy, dir, QStringLiteral("unlocking.png"));
    }

    const std::string alice_id = "alice";
    const std::string bob_id = "bob";
    // The sessions are declared before the windows that refer to them. Locals are destroyed in
    // reverse, so the windows go first.
    auto alice = connect_user(alice_id);
    auto bob = connect_user(bob_id);
    if (!alice || !bob) {
        std::cerr << "could not connect to the test relay" << std::endl;
        return 1;
    }
    MainWindow a(*alice, QStringLiteral("vesparo.example"));
    MainWindow b(*bob, QStringLiteral("vesparo.example"));
    a.show();
    b.show();
    // Both links are up once the connect sequence returned.
    alice->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    bob->on_link_state(LinkStatus{LinkState::Connected, {}, {}});

    // Alice finds bob and adds him, then a short exchange.
    a.search_input->setText(QStringLiteral("bo"));
    wait_until([&] { return a.search_results_list->count() > 0; });
    emit a.search_results_list->itemClicked(a.search_results_list->item(0));
    wait_until([&] { return a.friends_list->count() > 0; });
    select_friend(a, bob_id);
    send(a, QStringLiteral("Hey Bob! Are we still on for the book club tonight?"));
    // Bob never searches for Alice, so his list gains its row without any action in his window.
    // The row must exist before it can be selected.
    wait_until([&] { return b.friends_list->count() > 0; });
    select_friend(b, alice_id);
    send(b, QStringLiteral(
                "Absolutely \U0001F4DA I finished the last chapter on the train this morning."));
    // The thresholds follow what was sent: 2 after the first exchange, 5 after two reactions and
    // one more text, 6 after the last. Waiting on Alice's side ensures Bob's texts are in her
    // window before the picture.
    wait_until([&] { return a.conversation_of(QString::fromStdString(bob_id)).size() >= 2; });
    a._send_quick_reaction(QStringLiteral("\U0001F44D"));
    b._send_quick_reaction(QStringLiteral("\u2764\uFE0F"));
    send(b, QStringLiteral("See you at 7!"));
    wait_until([&] { return a.conversation_of(QString::fromStdString(bob_id)).size() >= 5; });
    send(b, QStringLiteral("Loved that ending \u2764\uFE0F so good \U0001F389\U0001F44D\U0001F3FD "
                           "\u2014 tea at mine \u2615?"));
    wait_until([&] { return a.conversation_of(QString::fromStdString(bob_id)).size() >= 6; });
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    ok &= save(&a, dir, QStringLiteral("emoji-bubbles.png"));

    // A group; its invite link comes as a banner.
    {
        // The watcher is in place before the dialog opens, because it types the name and accepts
        // it from inside that call. It ends with the block and so does not touch later dialogs.
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* input = qobject_cast<QInputDialog*>(dialog)) {
                input->setTextValue(QStringLiteral("Book Club"));
                input->accept();
            }
        });
        a._create_group_dialog();
        // The group's row is needed again further down, where its first item is clicked.
        wait_until([&] { return a.groups_list->count() > 0; });
    }
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    ok &= save(&a, dir, QStringLiteral("group-created-banner.png"));
    dismiss_notices(a);
    // This text is only put in the input and not sent, so the picture shows a message being
    // written.
    a.composer_input->setText(QStringLiteral("Bringing snacks"));
    wait_until([] { return false; }, std::chrono::milliseconds(300));
    ok &= save(&a, dir, QStringLiteral("main-window.png"));
    ok &= link_shots(a, *alice, dir);
    ok &= delivery_shots(a, *alice, bob_id, dir);
    ok &= long_text_shot(a, *alice, dir);

    ok &= profile_shot(a, dir);

    {
        // The box is photographed and closed from the watcher while the button's click is still
        // being handled. The group is selected first, so the button acts on it.
        DialogWatcher watcher([&](QDialog* dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
                ok &= save(box, dir, QStringLiteral("group-box.png"));
                box->done(QMessageBox::Ok);
            }
        });
        emit a.groups_list->itemClicked(a.groups_list->item(0));
        a.group_info_button->click();
    }
    // From here on each function sets up sessions and windows of its own and does not use the two
    // above.
    ok &= group_conversation_shot(dir);
    ok &= fresh_profile_shot(dir);
    ok &= history_shots(dir);
    ok &= verify_shots(dir);
    ok &= safety_change_shots(dir);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // Qt needs the application object before any widget is created, and run() creates its widgets
    // only after this.
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(theme::STYLESHEET);
    // Without an argument the pictures go to "screenshots" under the working directory. The folder
    // is created next because saving an image does not create missing folders.
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(dir);
    // Starts as failure, so an exception out of run() still ends in a non-zero exit code.
    int rc = 1;
    try {
        rc = run(dir);
    } catch (const std::exception& e) {
        std::cerr << "screenshots failed: " << e.what() << std::endl;
    }
    // Reached after a normal return and after a caught exception alike. By then the sessions and
    // windows local to run() have been destroyed, so the environment is removed after its users.
    delete_desktop_env();
    return rc;
}
