/*
 * Photographs the safety number dialog and the marks it leads to, using generated images in place
 * of a camera. A code is computed from a contact's public keys, written out as frames and scanned
 * by the dialog, once with the pinned keys and once with unrelated ones. The store and the pinned
 * keys are prepared before the window is attached. A separate scene covers a verified contact
 * whose keys change.
 */
#include "screenshots_verify.h"

#include "event_wait.h"
#include "history_window_support.h"
#include "qr_frames.h"
#include "safety_change_scene.h"
#include "safety_number_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <iostream>

namespace vesparo::test {
namespace {

bool save(QWidget* widget, const QString& dir, const QString& name) {
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    const QString path = dir + QLatin1Char('/') + name;
    const bool ok = widget->grab().save(path);
    std::cout << (ok ? "wrote " : "FAILED to write ") << path.toStdString() << std::endl;
    return ok;
}

} // namespace

bool verify_shots(const QString& dir) {
    HistoryWindow h("alice");
    const SafetyIdentity alice = h.unlock_identity();
    h.store->append(stored_text("bob", 0, "Shall we compare safety numbers?"));
    h.store->append(stored_text("bob", 1, "Sure, show me your code"));
    // Bob's new keys are kept because his side of the code is computed from them below.
    const IdentityKeys bob = h.pin_new_keys("bob");
    h.store->append(stored_text("dave", 0, "See you on Saturday"));
    h.pin_new_keys("dave");
    h.store->set_verified("dave", true);
    h.attach();
    h.session->on_link_state(LinkStatus{LinkState::Connected, {}, {}});
    h.window->_handle_contacts_list({UserSummary{"bob", "blue_wolf", "Theatre fan", true},
                                     UserSummary{"dave", "red_fox", "", false}});
    h.open(QStringLiteral("bob"));

    // Bob's screen shows his code; our camera reads it.
    QTemporaryDir frames;
    // Built from Bob's point of view, with his id and keys as the own side and Alice as the other.
    // It uses the keys pinned in Alice's store, so the scan should match.
    const std::string bobs_code =
        safety_number_qr_text(safety_number({"bob", bob.ed25519_public, bob.x25519_public}, alice));
    // The frames are in place before the button is clicked, so the dialog opens with them as its
    // source.
    h.window->verify_camera_source = QString::fromStdString(
        write_image_sequence(frames.path().toStdString() + "/bob", bobs_code, {0.9, 6.0}));
    h.window->verify_button->click();
    // The click returns while the dialog stays open, so it is fetched from the window here. A null
    // pointer means that none was opened.
    SafetyNumberDialog* dialog = h.window->verify_dialog.data();
    if (!dialog) {
        std::cout << "FAILED: no safety number dialog" << std::endl;
        return false;
    }
    dialog->start_scan();
    // Both conditions are needed: scanning must have stopped and a verdict must exist. The wait
    // gives up after 60 seconds.
    wait_until([&] { return !dialog->scanning() && dialog->verdict(); }, std::chrono::seconds(60));
    bool ok = save(dialog, dir, QStringLiteral("verify-dialog-match.png"));

    dialog->mark_button->click();
    ok &= save(dialog, dir, QStringLiteral("verify-dialog-verified.png"));

    // A code of another conversation's number.
    const IdentityKeys stranger = generate_identity_keys();
    const std::string other_code = safety_number_qr_text(
        safety_number({"bob", stranger.ed25519_public, stranger.x25519_public}, alice));
    dialog->set_camera_source(QString::fromStdString(
        write_image_sequence(frames.path().toStdString() + "/other", other_code, {1.1, -4.0})));
    dialog->start_scan();
    wait_until([&] { return !dialog->scanning() && dialog->verdict(); }, std::chrono::seconds(60));
    ok &= save(dialog, dir, QStringLiteral("verify-dialog-no-match.png"));
    dialog->close();
    // The dialog is closed first. Bob was marked through its button and Dave directly in the
    // store.
    ok &= save(h.window.get(), dir, QStringLiteral("verified-marks.png"));
    return ok;
}

bool safety_change_shots(const QString& dir) {
    SafetyChangeScene s({"erin", "frank", "mallory"});
    // The order is essential: the contact has to be verified before the keys change. If the first
    // step fails, the second is not tried.
    if (!s.verify_bob() || !s.change_bobs_keys("Hi Erin, it's me, Frank. New phone!")) {
        std::cout << "FAILED: no changed safety number to show" << std::endl;
        return false;
    }
    return save(s.window.get(), dir, QStringLiteral("safety-number-changed-banner.png"));
}

} // namespace vesparo::test
