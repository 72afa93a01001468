/*
 * Drives the sign-in dialog through its public widgets and checks the result fields it leaves for
 * its caller. Input goes into user_input and pass_input, one of the two buttons is clicked, and
 * the outcome is read from result(), the result_ fields and the boxes BoxCloser recorded. The
 * cases that need an existing account first write one to disk, because the dialog decides between
 * log-in and sign-up by the vault it finds there. Anonymous mode skips that lookup and must leave
 * no trace on disk.
 */
#include "desktop_harness.h"
#include "login_dialog.h"
#include "session.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include <ostream>

namespace vesparo::test {
namespace {

// Makes a local account (the vault and the store's salt) without the relay.
void make_local_account(const std::string& user_id) {
    desktop_env();
    // The session ends with this function, so a dialog opened later can learn of the account only
    // from what was stored.
    GuiSession session(user_id, false);
    session.setup_new_identity(std::string("pw"));
}

// One refused input: what is typed, which button is pressed, and the exact title and text of the
// box expected.
struct ValidationCase {
    const char* name;
    const char* user;
    const char* pass;
    bool signup;
    const char* title;
    const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ValidationCase; without it a failing case is printed as raw bytes.
void PrintTo(const ValidationCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginValidationTest : public testing::TestWithParam<ValidationCase> {};

TEST_P(LoginValidationTest, ShowsWarningAndStaysOpen) {
    // Made for every case, so that the sign-up rows find a vault to collide with even when a case
    // runs alone.
    make_local_account("existing-user");
    const auto& c = GetParam();
    LoginDialog dialog;
    // Without show() the isVisible() check at the end would fail however the dialog behaved.
    dialog.show();
    dialog.user_input->setText(QString::fromUtf8(c.user));
    dialog.pass_input->setText(QString::fromUtf8(c.pass));
    // Has to exist before the click: the box opens during click(), and the checks below read what
    // was recorded of it.
    BoxCloser closer;
    (c.signup ? dialog.signup_button : dialog.login_button)->click();

    // An assertion, not an expectation, since the next lines index the first box.
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].title.toStdString(), c.title);
    EXPECT_EQ(closer.boxes[0].text.toStdString(), c.text);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(dialog.result_user_id.has_value());
}

// The lambda turns name into the test's suffix, so each name must be unique and hold only letters,
// digits or underscores. The spaces around " nobody-here " are missing from its expected text: the
// ID is trimmed before it is looked up and quoted.
INSTANTIATE_TEST_SUITE_P(
    Boxes, LoginValidationTest,
    testing::Values(
        ValidationCase{"BlankUserId", "   ", "pw", false, "Missing info", "Enter a user ID."},
        ValidationCase{"EmptyPassphrase", "someone", "", true, "Missing info",
                       "Enter a vault passphrase."},
        ValidationCase{"LogInWithoutVault", " nobody-here ", "pw", false, "No account found",
                       "No local account for \"nobody-here\" on this device.\n\nIf you already "
                       "have an account, "
                       "make sure you're on the same device/passphrase you signed up with. "
                       "Otherwise, use Sign Up."},
        ValidationCase{"SignUpOverVault", "existing-user", "pw", true, "Account already exists",
                       "A local account for \"existing-user\" already exists on this "
                       "device.\n\nUse Log In instead, "
                       "or pick a different user ID."},
        // Characters that the file-name stem drops still find the same vault.
        ValidationCase{
            "SignUpOverVaultByStem", "exist.ing-us/er", "pw", true, "Account already exists",
            "A local account for \"exist.ing-us/er\" already exists on this device.\n\nUse Log In "
            "instead, or pick a different user ID."}),
    [](const auto& info) { return std::string(info.param.name); });

// The account was made as "existing-user", yet the dotted spelling finds it and is returned with
// its dot. The blank passphrase is not the account's "pw": the dialog accepts it, so checking it
// is left to whoever uses the result.
TEST(LoginDialog, LogInTrimsUserIdKeepsPassphraseAsTyped) {
    make_local_account("existing-user");
    LoginDialog dialog;
    dialog.user_input->setText(QStringLiteral("  exist.ing-user  "));
    dialog.pass_input->setText(QStringLiteral("   "));
    BoxCloser closer;
    dialog.login_button->click();
    EXPECT_TRUE(closer.boxes.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.result_user_id, QStringLiteral("exist.ing-user"));
    EXPECT_EQ(dialog.result_passphrase, QStringLiteral("   "));
    EXPECT_FALSE(dialog.result_anonymous);
    EXPECT_FALSE(dialog.result_is_signup);
}

// Offered only with a key ring that is ready; otherwise greyed out, with the
// reason under it, and a log-in never asks for it.
TEST(LoginDialog, RememberMeFollowsTheKeyRing) {
    make_local_account("existing-user");
    const QString reason = QStringLiteral("The key ring is locked: unlock it, then sign in again");
    for (const bool available : {true, false}) {
        LoginDialog dialog(RememberOffer{available, available ? QString() : reason});
        EXPECT_EQ(dialog.remember_check->isEnabled(), available);
        // isHidden() is used because the dialog is never shown: isVisible() would be false in both
        // rounds.
        EXPECT_EQ(dialog.remember_note->isHidden(), available);
        if (!available) {
            EXPECT_EQ(dialog.remember_note->text(), reason);
        }
        // Qt lets code tick a disabled box. In the second round the tick is therefore set, and
        // result_remember_me must still come out false.
        dialog.remember_check->setChecked(true);
        dialog.user_input->setText(QStringLiteral("existing-user"));
        dialog.pass_input->setText(QStringLiteral("pw"));
        BoxCloser closer;
        dialog.login_button->click();
        EXPECT_TRUE(closer.boxes.empty());
        EXPECT_EQ(dialog.result_remember_me, available);
    }
}

TEST(LoginDialog, LayoutTitlesAndObjectNames) {
    LoginDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Vesparo -- Sign In"));
    EXPECT_EQ(dialog.minimumWidth(), 360);
    EXPECT_EQ(dialog.pass_input->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.anon_check->text(),
              QStringLiteral("Anonymous mode (temporary identity, not saved to disk)"));
    EXPECT_FALSE(dialog.anon_check->isChecked());
    EXPECT_EQ(dialog.login_button->text(), QStringLiteral("Log In"));
    EXPECT_EQ(dialog.signup_button->text(), QStringLiteral("Sign Up"));
    EXPECT_EQ(dialog.signup_button->objectName(), QStringLiteral("AccentButton"));
    EXPECT_TRUE(dialog.login_button->objectName().isEmpty());
}

TEST(LoginDialog, AnonymousToggleDrawsIdAndDisablesPassphrase) {
    // The prefix and exactly eight lower-case hex digits, anchored at both ends.
    static const QRegularExpression anon_id(QStringLiteral("^anon_[0-9a-f]{8}$"));
    LoginDialog dialog;
    dialog.user_input->setText(QStringLiteral("typed"));

    dialog.anon_check->setChecked(true);
    const QString first = dialog.user_input->text();
    EXPECT_TRUE(anon_id.match(first).hasMatch()) << first.toStdString();
    EXPECT_FALSE(dialog.pass_input->isEnabled());
    EXPECT_TRUE(dialog.user_input->isEnabled());

    dialog.anon_check->setChecked(false);
    EXPECT_TRUE(dialog.pass_input->isEnabled());
    // Unticking does not bring "typed" back; the drawn ID stays in the field, and only the next
    // tick replaces it.
    EXPECT_EQ(dialog.user_input->text(), first);

    dialog.anon_check->setChecked(true);
    EXPECT_TRUE(anon_id.match(dialog.user_input->text()).hasMatch());
    EXPECT_NE(dialog.user_input->text(), first);
}

TEST(LoginDialog, AnonymousAcceptsWithoutTouchingTheDisk) {
    const fs::path data_dir = desktop_env().home / ".lumetra";
    // No account exists for the drawn ID, yet both buttons accept: neither the missing-vault nor
    // the existing-vault refusal applies here.
    for (bool signup : {false, true}) {
        LoginDialog dialog;
        dialog.pass_input->setText(QStringLiteral("ignored"));
        dialog.anon_check->setChecked(true);
        BoxCloser closer;
        (signup ? dialog.signup_button : dialog.login_button)->click();
        EXPECT_TRUE(closer.boxes.empty());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.result_anonymous);
        EXPECT_EQ(dialog.result_is_signup, signup);
        EXPECT_EQ(dialog.result_user_id, dialog.user_input->text());
    }
    // No earlier test of this process wrote an account for an anon_ ID.
    if (fs::exists(data_dir)) {
        // Searching backwards from position 0 can match only at the start, so this reads "does not
        // begin with anon_". The exists() guard above is needed because the iterator throws on a
        // missing directory.
        for (const auto& entry : fs::directory_iterator(data_dir)) {
            EXPECT_EQ(entry.path().filename().string().rfind("anon_", 0), std::string::npos);
        }
    }
}

TEST(LoginDialog, RejectLeavesDefaults) {
    LoginDialog dialog;
    dialog.show();
    // A typed ID must not leak into the result when the dialog is dismissed.
    dialog.user_input->setText(QStringLiteral("someone"));
    dialog.reject();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.result_user_id.has_value());
    EXPECT_FALSE(dialog.result_passphrase.has_value());
    EXPECT_FALSE(dialog.result_anonymous);
    EXPECT_FALSE(dialog.result_is_signup);
}

} // namespace
} // namespace vesparo::test
