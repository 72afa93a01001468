// Entry point of the desktop client: theme, sign-in, connect, main window.
#include "connect_sequence.h"
#include "login_dialog.h"
#include "main_window.h"
#include "theme.h"

#include "session.h"

#include <QApplication>
#include <QDialog>

#include <iostream>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(vesparo::theme::STYLESHEET);
    // Only the main window ends the program; the sign-in dialog, the busy note and
    // the boxes of the connect sequence close while no loop runs yet.
    app.setQuitOnLastWindowClosed(false);

    vesparo::LoginDialog login;
    if (login.exec() != QDialog::Accepted) {
        return 0;
    }
    vesparo::ConnectRequest request{*login.result_user_id, login.result_passphrase,
                                    login.result_anonymous, login.result_is_signup};

    vesparo::ConnectOutcome outcome = vesparo::run_connect_sequence(std::move(request));
    if (outcome.failure) {
        vesparo::report_connect_failure(outcome.failure);
        return 0;
    }
    if (!outcome.session) {
        std::cout << "No session created -- check the error above (or Unlock failed dialog)."
                  << std::endl;
        return 0;
    }

    vesparo::MainWindow window(*outcome.session);
    window.show();
    app.setQuitOnLastWindowClosed(true);
    app.exec();
    return 0;
}
