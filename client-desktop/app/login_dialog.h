#pragma once
#include <QDialog>
#include <QString>

#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vesparo {

// Whether "Remember me" can be offered, and why not.
struct RememberOffer {
    bool available = false;
    QString reason; // shown under the box when not available
};

// The modal sign-in dialog: log in to a local account, sign up, or go anonymous.
// It does no network work; "Log In" and "Sign Up" only probe for the local vault file.
class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(const RememberOffer& remember = {});

    // The sign-in result, filled when "Log In" or "Sign Up" accepts the dialog.
    std::optional<QString> result_user_id;
    std::optional<QString> result_passphrase;
    bool result_anonymous = false;
    bool result_is_signup = false;
    bool result_remember_me = false; // log-in only

    QLineEdit* user_input = nullptr;
    QLineEdit* pass_input = nullptr;
    QCheckBox* anon_check = nullptr;
    QCheckBox* remember_check = nullptr;
    QLabel* remember_note = nullptr; // the reason remember-me is unavailable
    QPushButton* login_button = nullptr;
    QPushButton* signup_button = nullptr;

private:
    void _toggle_anon(int state);
    bool _validate_common();
    void _submit_login();
    void _submit_signup();
    void _submit(bool is_signup);
};

} // namespace vesparo
