/*
 * Runs the connect sequence end to end: sign-up, log-in, a wrong passphrase, an unreachable relay
 * and an anonymous session, then checks how failures are put into words. Each connecting test
 * takes a fresh user ID, so the files under the temporary HOME and the frames recorded for that ID
 * are its own. Results are read from the returned ConnectOutcome, from those files and from the
 * proxy's frames. An outcome can carry a session, a failure, or neither, the last when a message
 * box has already told the user.
 */
#include "connect_sequence.h"
#include "desktop_harness.h"
#include "login_dialog.h"
#include "main_window.h"
#include "one_shot.h"
#include "session.h"
#include "vault_error.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <fstream>

namespace vesparo::test {
namespace {

// Keeps one entry per frame, in order: an object without a "type" gives an empty string instead of
// being left out.
std::vector<std::string> types_of(const std::vector<Json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
        out.push_back(f.value("type", ""));
    }
    return out;
}

TEST(ConnectFlow, SignUpThroughDialogReachesMainWindow) {
    auto& env = desktop_env();
    const std::string id = fresh_id("signup");
    LoginDialog dialog;
    dialog.user_input->setText(QString::fromStdString(id));
    dialog.pass_input->setText(QStringLiteral("correct horse"));
    dialog.signup_button->click();
    // click() runs the button's handler before it returns, so the dialog's result can be read
    // without waiting.
    ASSERT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(dialog.result_is_signup);

    ConnectOutcome outcome =
        run_connect_sequence(ConnectRequest{*dialog.result_user_id, dialog.result_passphrase,
                                            dialog.result_anonymous, dialog.result_is_signup},
                             env.factory());
    ASSERT_FALSE(outcome.failure);
    ASSERT_NE(outcome.session, nullptr);
    ASSERT_TRUE(outcome.session->device_id.has_value());
    EXPECT_FALSE(outcome.session->device_id->empty());
    // Both files carry the user ID in their names; the log-in tests below depend on the device ID
    // file being kept or removed.
    EXPECT_TRUE(fs::exists(env.home / ".lumetra" / (id + "_vault.json")));
    EXPECT_TRUE(fs::exists(env.home / ".lumetra" / (id + "_device_id.txt")));

    MainWindow window(*outcome.session, QStringLiteral("https://invite.test"));
    window.show();
    EXPECT_EQ(window.windowTitle(), QString::fromStdString("Vesparo -- " + id));
    EXPECT_EQ(window.size(), QSize(1000, 640));
    EXPECT_EQ(window.peer_name_lbl->text(), QStringLiteral("Select a contact"));
    EXPECT_TRUE(window.peer_sub_lbl->text().isEmpty());
    EXPECT_FALSE(window.composer_input->isEnabled());
    EXPECT_TRUE(window.search_results_list->isHidden());
    // hello, register, the groups the session asks for as the link comes up,
    // then the contacts and the own profile the window asks for, in this order.
    ASSERT_TRUE(wait_until([&] { return env.proxy->frames_of(id, "get_profile").size() == 1; }));
    // The wait above was for the last request, so the earlier ones are already recorded. With
    // hello, register, list_groups, list_contacts and get_profile, end() - 3 starts at
    // list_groups.
    const auto types = types_of(env.proxy->frames_of(id));
    const std::vector<std::string> tail(types.end() - 3, types.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"list_groups", "list_contacts", "get_profile"}));
    EXPECT_EQ(env.proxy->frames_of(id, "list_groups").size(), 1u);
    EXPECT_EQ(env.proxy->frames_of(id, "register").size(), 1u);
}

TEST(ConnectFlow, LogInWithStoredDeviceIdDoesNotRegister) {
    auto& env = desktop_env();
    const std::string id = fresh_id("returning");
    // reset() ends the first session at once; only its files stay for the log-in.
    connect_user(id, true).reset();
    settle();
    auto session = connect_user(id, false);
    ASSERT_NE(session, nullptr);
    // One hello per session: the second shows that the log-in has reached the proxy, so the
    // register count below covers both.
    ASSERT_TRUE(wait_until([&] { return env.proxy->frames_of(id, "hello").size() == 2; }));
    // A frame that must not come cannot be waited for, so a late "register" gets some time to show
    // up.
    settle();
    // The one "register" is the sign-up's.
    EXPECT_EQ(env.proxy->frames_of(id, "register").size(), 1u);
}

TEST(ConnectFlow, LogInWithMissingDeviceIdRegistersAgain) {
    auto& env = desktop_env();
    const std::string id = fresh_id("nodevice");
    connect_user(id, true).reset();
    // Only the device ID goes. The vault stays, so the log-in still unlocks with the same
    // passphrase but has no ID to present.
    fs::remove(env.home / ".lumetra" / (id + "_device_id.txt"));
    auto session = connect_user(id, false);
    ASSERT_NE(session, nullptr);
    // One from the sign-up and one from the log-in. There is no wait here: the frame must be
    // recorded by the time connect_user returns.
    EXPECT_EQ(env.proxy->frames_of(id, "register").size(), 2u);
    EXPECT_TRUE(fs::exists(env.home / ".lumetra" / (id + "_device_id.txt")));
}

TEST(ConnectFlow, WrongPassphraseEndsInUnlockFailed) {
    auto& env = desktop_env();
    const std::string id = fresh_id("wrongpass");
    connect_user(id, true, "right one").reset();
    // Taken before the failing attempt, so the comparison at the end sees only what that attempt
    // sent.
    const size_t hellos = env.proxy->frames_of(id, "hello").size();

    // Must exist before the sequence runs: the box appears inside that call, and the closer's
    // timer is what dismisses it.
    BoxCloser closer;
    ConnectOutcome outcome = run_connect_sequence(
        ConnectRequest{QString::fromStdString(id), QStringLiteral("wrong one"), false, false},
        env.factory());
    // Neither failure nor session: the box was the whole report, and the caller has nothing more
    // to show.
    EXPECT_FALSE(outcome.failure);
    EXPECT_EQ(outcome.session, nullptr);
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("Unlock failed"));
    EXPECT_EQ(closer.boxes[0].text, QStringLiteral("Wrong passphrase"));
    // Nothing reached the relay.
    EXPECT_EQ(env.proxy->frames_of(id, "hello").size(), hellos);
}

TEST(ConnectFlow, UnreachableRelayIsAConnectionFailure) {
    // Called for its effects: the temporary HOME and the cheap key derivation limits must be in
    // place before the sign-up writes a vault. The session itself does not use the proxy.
    desktop_env();
    const std::string id = fresh_id("norelay");
    SessionFactory nowhere = [](const std::string& user_id, bool anonymous) {
        GuiSessionOptions options;
        options.relay_url = "wss://127.0.0.1:1"; // nothing listens on port 1
        return std::make_unique<GuiSession>(user_id, anonymous, options);
    };
    ConnectOutcome outcome = run_connect_sequence(
        ConnectRequest{QString::fromStdString(id), QStringLiteral("pw"), false, true}, nowhere);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.session, nullptr);
    // The failed sign-up took back the vault it wrote, so a retry can sign up.
    EXPECT_FALSE(fs::exists(desktop_env().home / ".lumetra" / (id + "_vault.json")));

    // The report goes two ways, a console line and a message box, so both catchers are set up
    // before the call.
    testing::internal::CaptureStdout();
    BoxCloser closer;
    report_connect_failure(outcome.failure);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("REAL ERROR during connect/register:\n"), std::string::npos);
    ASSERT_EQ(closer.boxes.size(), 1u);
    EXPECT_EQ(closer.boxes[0].title, QStringLiteral("Connection failed"));
    // Only the start is compared, because the text after the address is the reason for the failed
    // connection and is not fixed here.
    EXPECT_TRUE(closer.boxes[0].text.startsWith(
        QStringLiteral("Cannot reach the relay at wss://127.0.0.1:1: ")))
        << closer.boxes[0].text.toStdString();

    ConnectOutcome retry = run_connect_sequence(
        ConnectRequest{QString::fromStdString(id), QStringLiteral("pw"), false, true},
        desktop_env().factory());
    EXPECT_FALSE(retry.failure);
    EXPECT_NE(retry.session, nullptr);
}

TEST(ConnectFlow, AnonymousSessionRegistersAndWritesNothing) {
    auto& env = desktop_env();
    const std::string id = fresh_id("anon_t");
    // An anonymous request has no passphrase, hence nullopt, and is not a sign-up, yet it still
    // registers.
    ConnectOutcome outcome = run_connect_sequence(
        ConnectRequest{QString::fromStdString(id), std::nullopt, true, false}, env.factory());
    ASSERT_FALSE(outcome.failure);
    ASSERT_NE(outcome.session, nullptr);
    // The device ID exists only in the session object; the checks below find no file for it.
    EXPECT_TRUE(outcome.session->device_id.has_value());
    EXPECT_EQ(env.proxy->frames_of(id, "register").size(), 1u);
    EXPECT_FALSE(fs::exists(env.home / ".lumetra" / (id + "_vault.json")));
    EXPECT_FALSE(fs::exists(env.home / ".lumetra" / (id + "_device_id.txt")));
}

} // namespace
} // namespace vesparo::test

namespace vesparo::test {
namespace {

// The std::runtime_error case shows that the namespace is dropped from the name.
TEST(ConnectFailure, KindNameIsTheShortTypeName) {
    EXPECT_EQ(failure_kind(Error("x")), "Error");
    EXPECT_EQ(failure_kind(VaultError("x")), "VaultError");
    EXPECT_EQ(failure_kind(TimeoutError()), "TimeoutError");
    EXPECT_EQ(failure_kind(std::runtime_error("x")), "runtime_error");
}

TEST(ConnectFailure, BoxShowsWordsNeverATypeName) {
    desktop_env();
    // Three sources of words: a timeout, a sign-in failure with its own sentence, and an error
    // with empty text, which falls back to a general sentence.
    const std::vector<std::pair<std::exception_ptr, QString>> cases = {
        {std::make_exception_ptr(TimeoutError()),
         QStringLiteral("Cannot reach the relay: the relay did not answer in time")},
        {std::make_exception_ptr(SignInError(sign_in_failure::TakenUserId{})),
         QStringLiteral("That user ID is already taken.")},
        {std::make_exception_ptr(Error("")),
         QStringLiteral("Something went wrong while signing in.")},
    };
    for (const auto& [failure, words] : cases) {
        // Capture and closer are made anew for each case, so the exact text and the count of one
        // box belong to a single report.
        testing::internal::CaptureStdout();
        BoxCloser closer;
        report_connect_failure(failure);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "REAL ERROR during connect/register:\n");
        ASSERT_EQ(closer.boxes.size(), 1u);
        EXPECT_EQ(closer.boxes[0].title, QStringLiteral("Connection failed"));
        EXPECT_EQ(closer.boxes[0].text, words);
    }
}

} // namespace
} // namespace vesparo::test
