/*
 * Asks who signs in and how, and leaves the answer in the result_ fields. Both buttons lead to
 * _submit(), which checks the input and then whether a local vault fits the choice; a failed check
 * shows a box and keeps the dialog open for another try. The result fields are filled just before
 * accept(), so a caller reads them only after exec() returned Accepted.
 */
#include "login_dialog.h"

#include "vault_probe.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUuid>
#include <QVBoxLayout>

namespace vesparo {

LoginDialog::LoginDialog(const RememberOffer& remember) {
    setWindowTitle(QStringLiteral("Vesparo -- Sign In"));
    setMinimumWidth(360);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("\U0001F512 Vesparo"));
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    layout->addWidget(heading);

    layout->addWidget(new QLabel(QStringLiteral("User ID")));
    user_input = new QLineEdit;
    layout->addWidget(user_input);

    layout->addWidget(new QLabel(QStringLiteral("Vault Passphrase")));
    pass_input = new QLineEdit;
    pass_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(pass_input);

    anon_check =
        new QCheckBox(QStringLiteral("Anonymous mode (temporary identity, not saved to disk)"));
    layout->addWidget(anon_check);

    remember_check = new QCheckBox(QStringLiteral("Remember me on this computer"));
    // A box that is disabled here stays unchecked, and _submit() asks for both states.
    remember_check->setEnabled(remember.available);
    layout->addWidget(remember_check);
    remember_note = new QLabel(remember.reason);
    remember_note->setObjectName(QStringLiteral("RememberNote"));
    remember_note->setWordWrap(true);
    remember_note->setStyleSheet(QStringLiteral("font-size: 11px; color: #b5bac1;"));
    // No reason means no note, rather than an empty line under the box.
    remember_note->setVisible(!remember.available && !remember.reason.isEmpty());
    layout->addWidget(remember_note);

    auto* buttons = new QHBoxLayout;
    login_button = new QPushButton(QStringLiteral("Log In"));
    signup_button = new QPushButton(QStringLiteral("Sign Up"));
    signup_button->setObjectName(QStringLiteral("AccentButton"));
    buttons->addWidget(login_button);
    buttons->addWidget(signup_button);
    layout->addLayout(buttons);

    // Connected once all the fields exist, since the slots reach into them.
    connect(anon_check, &QCheckBox::stateChanged, this, &LoginDialog::_toggle_anon);
    connect(login_button, &QPushButton::clicked, this, &LoginDialog::_submit_login);
    connect(signup_button, &QPushButton::clicked, this, &LoginDialog::_submit_signup);
}

void LoginDialog::_toggle_anon(int state) {
    // Anything but unchecked counts as on. The passphrase field is closed then, matching
    // _validate_common(), which asks for no passphrase in anonymous mode.
    const bool on = state != Qt::Unchecked;
    pass_input->setEnabled(!on);
    if (on) {
        // A fresh throwaway ID every time the box is turned on.
        const QString hex = QUuid::createUuid().toString(QUuid::Id128);
        // Id128 is 32 hex digits without braces or dashes; the first eight give an ID such as
        // "anon_3f9c01ab". It replaces whatever was typed, and turning the box off again leaves it
        // in the field.
        user_input->setText(QStringLiteral("anon_") + hex.left(8).toLower());
    }
}

// Stops at the first thing missing, so the user sees one box at a time. The ID is judged trimmed,
// as _submit() takes it.
bool LoginDialog::_validate_common() {
    if (user_input->text().trimmed().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Missing info"),
                             QStringLiteral("Enter a user ID."));
        return false;
    }
    // The passphrase is taken as typed: a passphrase of blanks is a passphrase.
    if (!anon_check->isChecked() && pass_input->text().isEmpty()) {
        QMessageBox::warning(this, QStringLiteral("Missing info"),
                             QStringLiteral("Enter a vault passphrase."));
        return false;
    }
    return true;
}

void LoginDialog::_submit_login() {
    _submit(false);
}

void LoginDialog::_submit_signup() {
    _submit(true);
}

void LoginDialog::_submit(bool is_signup) {
    if (!_validate_common()) {
        return;
    }
    const QString user_id = user_input->text().trimmed();
    const bool anonymous = anon_check->isChecked();
    // An anonymous identity has no vault on disk to look for, so either button goes straight
    // through.
    if (!anonymous) {
        const bool exists = local_vault_exists(user_id);
        if (!is_signup && !exists) {
            QMessageBox::warning(
                this, QStringLiteral("No account found"),
                QStringLiteral("No local account for \"%1\" on this device.\n\n"
                               "If you already have an account, make sure you're on the same "
                               "device/passphrase you signed up with. Otherwise, use Sign Up.")
                    .arg(user_id));
            return;
        }
        // Signing up over an existing vault is stopped here; logging in without one was stopped
        // above.
        if (is_signup && exists) {
            QMessageBox::warning(
                this, QStringLiteral("Account already exists"),
                QStringLiteral("A local account for \"%1\" already exists on this device.\n\n"
                               "Use Log In instead, or pick a different user ID.")
                    .arg(user_id));
            return;
        }
    }
    result_user_id = user_id;
    // Handed on untrimmed, unlike the user ID, because blanks count in a passphrase.
    result_passphrase = pass_input->text();
    result_anonymous = anonymous;
    result_is_signup = is_signup;
    // A sign-up or an anonymous start never asks to be remembered, even with the box ticked.
    result_remember_me =
        !anonymous && !is_signup && remember_check->isEnabled() && remember_check->isChecked();
    accept();
}

} // namespace vesparo
