// "Verify…" in the conversation header: the safety number dialog, and the
// verified marks in the friends list and the header.
#include "main_window.h"

#include "message_box.h"
#include "safety_number_dialog.h"
#include "verification_adapter.h"

#include "safety_numbers.h"

#include <QLabel>

namespace vesparo {

bool MainWindow::verified_mark(const QString& peer) const {
    return verification_->verified(peer.toStdString());
}

void MainWindow::_show_verified_mark() {
    // With no conversation open the check stops before the optional is read, and the label is
    // hidden.
    peer_verified_lbl->setVisible(active_peer && verified_mark(*active_peer));
}

void MainWindow::_open_verify() {
    if (!active_peer) {
        return;
    }
    // An earlier dialog is closed before the load, so it goes away even when no number can be
    // shown for the current peer.
    if (verify_dialog) {
        verify_dialog->close();
    }
    const QString peer = *active_peer;
    const SafetyNumberView number = verification_->load(peer.toStdString());
    // Empty digits mean there is nothing to compare; the load's problem text is shown instead.
    if (number.digits.empty()) {
        show_box(QMessageBox::Information, this, QStringLiteral("Verify safety number"),
                 QString::fromStdString(number.problem));
        return;
    }
    auto* dialog = new SafetyNumberDialog(peer, number.digits, number.verified, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->set_camera_source(verify_camera_source);
    // The peer is captured by value: the dialog is not modal to this function, so another
    // conversation may be active when the answer comes.
    connect(dialog, &SafetyNumberDialog::verification_requested, this,
            [this, peer](bool verified) { _store_verified(peer, verified); });
    if (number.change_pending) {
        dialog->show_problem(
            QString::fromStdString(safety_number_changed_note(peer.toStdString())) +
            QStringLiteral(" This is the new number: compare it again."));
    }
    verify_dialog = dialog;
    // The load may have found a mark that changed meanwhile.
    _refresh_friends_list();
    _show_verified_mark();
    dialog->show();
}

void MainWindow::_store_verified(const QString& peer, bool verified) {
    // The digits the dialog displayed go along with the mark, not freshly loaded ones; they are
    // empty if the open dialog is for another peer.
    const std::string compared =
        verify_dialog && verify_dialog->peer_id == peer ? verify_dialog->digits() : std::string();
    const std::string problem = verification_->set_verified(peer.toStdString(), verified, compared);
    // An empty problem means success. Otherwise the dialog keeps its former mark and shows the
    // reason.
    if (verify_dialog && verify_dialog->peer_id == peer) {
        if (problem.empty()) {
            verify_dialog->set_verified(verified);
        } else {
            verify_dialog->show_problem(QString::fromStdString(problem));
        }
    }
    _refresh_friends_list();
    _show_verified_mark();
    _show_safety_block(); // a compared new number unblocks sending
}

} // namespace vesparo
