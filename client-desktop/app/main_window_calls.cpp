// The main window's share in calls: the voice-call button, and the session's
// call signals handed to the call router, whose calls are the open call windows.
#include "main_window.h"

#include "call_dialog.h"
#include "message_box.h"
#include "notice_banner.h"

#include "detached.h"
#include "session.h"

#include <iostream>

namespace vesparo {

// Routes call signals between the session and the open call dialogs through one router, built on
// first need. A signal enters at _handle_rtc_signal, and for a new incoming call the router's hook
// opens a dialog with the caller's payload and notifies the user. A call started here takes the
// same path through _open_call_window with an empty payload. Each shown dialog is registered with
// the router and in _open_call_dialogs, and leaves both when it finishes or is destroyed.
void MainWindow::_make_call_router() {
    CallRouter::Hooks hooks;
    hooks.on_incoming = [this](const std::string& from, const std::string& payload) {
        const QString peer = QString::fromStdString(from);
        _open_call_window(peer, QString::fromStdString(payload));
        _notify_call(peer);
    };
    hooks.send_hangup = [this](const std::string& to, HangupReason reason) {
        run_detached(session_.send_call_hangup(to, reason), "send_call_hangup");
    };
    hooks.log = [](const std::string& line) { std::cout << line << std::endl; };
    call_router_ = std::make_unique<CallRouter>(std::move(hooks), MAX_PENDING_INCOMING_CALLS);
}

void MainWindow::_handle_rtc_signal(const QString& kind, const QString& from_user,
                                    const QString& payload) {
    if (!call_router_) {
        _make_call_router();
    }
    call_router_->route(kind.toStdString(), from_user.toStdString(), payload.toStdString());
}

void MainWindow::_open_call_window(const QString& peer, const QString& offer_payload) {
    try {
        // The dialog is built before _show_call_dialog runs, so a constructor that throws leaves
        // nothing registered and the user just gets the notice.
        _show_call_dialog(new CallDialog(session_, peer, offer_payload, this));
    } catch (const std::exception& e) {
        notices->post(NoticeKind::Error,
                      QStringLiteral("Calls are not available: ") + QString::fromUtf8(e.what()));
    }
}

void MainWindow::_show_call_dialog(CallDialog* dialog) {
    // An outgoing call can come before any signal has created the router.
    if (!call_router_) {
        _make_call_router();
    }
    _open_call_dialogs.emplace_back(dialog);
    // Converted while the dialog is whole: when destroyed fires, its derived parts are already
    // gone, yet the router must get the address it was given.
    RoutedCall* routed = dialog;
    call_router_->add(routed);
    // Can run twice for one dialog, on finish and again on deletion. By the second time the
    // QPointer may read null, which the !d test also sweeps out.
    auto forget = [this, dialog, routed] {
        std::erase_if(_open_call_dialogs,
                      [dialog](const QPointer<CallDialog>& d) { return !d || d == dialog; });
        if (call_router_) {
            call_router_->remove(routed);
        }
    };
    connect(dialog, &QDialog::finished, this, forget);
    connect(dialog, &QObject::destroyed, this, forget);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void MainWindow::_open_call() {
    if (!active_peer) {
        show_box(QMessageBox::Information, this, QStringLiteral("No contact selected"),
                 QStringLiteral("Select a friend to call first."));
        return;
    }
    _open_call_window(*active_peer, QString());
}

} // namespace vesparo
