// Entry point of the desktop client: theme, sign-in, connect, main window.
#include "command_line.h"
#include "connect_sequence.h"
#include "link_inbox.h"
#include "login_dialog.h"
#include "main_window.h"
#include "remembered_user.h"
#include "single_instance.h"
#include "theme.h"

#include "secret_service_keystore.h"
#include "session.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDialog>

#include <iostream>

namespace {

// A log-in this computer remembers, without the dialog; none when there is
// none or it does not unlock (the dialog follows, and the memory is dropped).
std::unique_ptr<vesparo::GuiSession> sign_in_remembered(const vesparo::KeyringStatus& keyring) {
    const auto data_dir = vesparo::data_dir_from_home();
    const std::optional<QString> user = vesparo::remembered_user(data_dir);
    if (!user || !keyring.ready()) {
        return nullptr;
    }
    vesparo::ConnectRequest request{*user, std::nullopt, false, false, false, true};
    vesparo::ConnectOutcome outcome = vesparo::run_connect_sequence(std::move(request));
    if (!outcome.session) {
        std::cout << "The remembered log-in did not complete; asking for the passphrase."
                  << std::endl;
        vesparo::set_remembered_user(data_dir, std::nullopt);
    }
    return std::move(outcome.session);
}

// The sign-in dialog, then the connect sequence; none when cancelled or failed.
std::unique_ptr<vesparo::GuiSession> sign_in_with_dialog(const vesparo::KeyringStatus& keyring) {
    vesparo::LoginDialog login(
        vesparo::RememberOffer{keyring.ready(), QString::fromStdString(keyring.reason)});
    if (login.exec() != QDialog::Accepted) {
        return nullptr;
    }
    vesparo::ConnectRequest request{*login.result_user_id, login.result_passphrase,
                                    login.result_anonymous, login.result_is_signup,
                                    login.result_remember_me};
    vesparo::ConnectOutcome outcome = vesparo::run_connect_sequence(std::move(request));
    if (outcome.failure) {
        vesparo::report_connect_failure(outcome.failure);
        return nullptr;
    }
    if (!outcome.session) {
        std::cout << "No session created -- check the error above (or Unlock failed dialog)."
                  << std::endl;
        return nullptr;
    }
    if (login.result_remember_me) {
        vesparo::set_remembered_user(outcome.session->data_dir, *login.result_user_id);
    }
    return std::move(outcome.session);
}

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> done = vesparo::answer_command_line(argc, argv)) {
        return *done;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    app.setStyleSheet(vesparo::theme::STYLESHEET);
    // Only the main window ends the program; the sign-in dialog, the busy note and
    // the boxes of the connect sequence close while no loop runs yet.
    app.setQuitOnLastWindowClosed(false);

    QCommandLineParser options;
    options.setApplicationDescription(
        QStringLiteral("Vesparo: end-to-end encrypted messages and calls."));
    options.addHelpOption();
    options.addPositionalArgument(
        QStringLiteral("link"),
        QStringLiteral("Invite link to join: vesparo://join/TOKEN or https://HOST/invite/TOKEN."),
        QStringLiteral("[link...]"));
    options.process(app);
    const QStringList links = options.positionalArguments();

    // One client per user: links go to the one already running, if any.
    vesparo::SingleInstance instance;
    if (!links.isEmpty() && instance.hand_over(links)) {
        std::cout << "Handed the link to the running Vesparo." << std::endl;
        return 0;
    }
    if (!instance.listen()) {
        std::cout << "Another Vesparo is running; links opened later go to it." << std::endl;
    }
    vesparo::LinkInbox inbox(instance, links);

    // Remember-me on Linux: the desktop's key ring, when one is running and open.
    const vesparo::KeyringStatus keyring = vesparo::install_secret_service_keystore();
    std::unique_ptr<vesparo::GuiSession> session = sign_in_remembered(keyring);
    if (!session) {
        session = sign_in_with_dialog(keyring);
    }
    if (!session) {
        return 0;
    }

    vesparo::MainWindow window(*session);
    window.show();
    inbox.attach(window);
    app.setQuitOnLastWindowClosed(true);
    app.exec();
    return 0;
}
