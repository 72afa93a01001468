// The shared sign-in sequence against the real relay: each failure comes
// quickly, as its own kind, in the user's words, and leaves nothing that
// blocks the next try.
#include <iostream>

#include <QTimer>

#include "e2e_support.h"
#include "sign_in.h"

namespace vesparo::test {
namespace {

namespace kind = sign_in_failure;

class SignInTest : public E2eTest {
protected:
    // Options for a computer whose data folder is `dir` (default: HOME's).
    SignInOptions on_computer(const fs::path& dir = {}) const {
        SignInOptions o;
        o.session = options();
        o.session.data_dir = dir;
        return o;
    }

    std::unique_ptr<GuiSession> sign_in_ok(SignInRequest request, SignInOptions o) {
        return run_task(sign_in(std::move(request), std::move(o)));
    }

    // The failure of a sign-in that must fail, and how long it took.
    std::pair<SignInFailure, qint64> sign_in_failure(SignInRequest request, SignInOptions o) {
        QElapsedTimer clock;
        clock.start();
        try {
            run_task(sign_in(std::move(request), std::move(o)));
        } catch (const SignInError& e) {
            EXPECT_EQ(std::string(e.what()), sign_in_failure_words(e.failure()));
            return {e.failure(), clock.elapsed()};
        }
        ADD_FAILURE() << "the sign-in succeeded";
        return {kind::Other{}, clock.elapsed()};
    }

    std::string closed_port_url() const { return "wss://127.0.0.1:" + std::to_string(free_port()); }
};

SignInRequest request(const std::string& user, SignInMode mode, const std::string& pass) {
    SignInRequest r;
    r.user_id = user;
    r.mode = mode;
    r.passphrase = pass;
    return r;
}

// Vault, salt, sessions, device ID and history of `user` in `dir`.
std::vector<fs::path> account_files(const fs::path& dir, const std::string& user) {
    return {dir / (user + "_vault.json"),    dir / (user + "_sessions_salt.bin"),
            dir / (user + "_sessions.json"), dir / (user + "_device_id.txt"),
            dir / (user + "_history.db"),    dir / (user + "_history.db-wal"),
            dir / (user + "_history.db-shm")};
}

bool any_exists(const std::vector<fs::path>& paths) {
    return std::any_of(paths.begin(), paths.end(), [](const fs::path& p) { return fs::exists(p); });
}

TEST_F(SignInTest, SignUpLogInAndAnonymousSignIn) {
    auto up = sign_in_ok(request("alice", SignInMode::SignUp, "pw-alice"), on_computer());
    EXPECT_EQ(up->link_status().state, LinkState::Connected);
    EXPECT_TRUE(up->device_id && !up->device_id->empty());
    const std::string device = *up->device_id;
    up.reset();

    auto again = sign_in_ok(request("alice", SignInMode::LogIn, "pw-alice"), on_computer());
    EXPECT_EQ(again->link_status().state, LinkState::Connected);
    EXPECT_EQ(again->device_id, device);

    auto anon = sign_in_ok(request("anon_1", SignInMode::Anonymous, ""), on_computer());
    EXPECT_EQ(anon->link_status().state, LinkState::Connected);
    EXPECT_FALSE(any_exists(account_files(home / ".lumetra", "anon_1")));
}

// Each failure: its kind, its words, well within the reply time-out, and no
// file of the failed try left behind.
TEST_F(SignInTest, FailuresComeAsTheirKindInTheUsersWords) {
    const fs::path here = home / ".lumetra";
    const fs::path elsewhere = home / "other-computer";
    sign_in_ok(request("taken", SignInMode::SignUp, "pw"), on_computer()).reset();
    sign_in_ok(request("owner", SignInMode::SignUp, "pw"), on_computer()).reset();
    {
        // Another computer has a vault for "owner" with keys of its own.
        GuiSessionOptions o = options();
        o.data_dir = elsewhere;
        GuiSession stray("owner", false, o);
        stray.setup_new_identity(std::string("pw"));
        stray.save_device_id("dev-elsewhere");
    }
    const std::string nowhere = closed_port_url();
    SignInOptions unreachable = on_computer();
    unreachable.session.relay_url = nowhere;

    struct Case {
        const char* name;
        SignInRequest request;
        SignInOptions options;
        SignInFailure expected;
        std::string words;
        std::vector<fs::path> left_alone; // files of this try that must not exist after it
    };
    const std::vector<Case> cases = {
        {"taken user ID (the relay refuses the new keys' proof)",
         request("taken", SignInMode::SignUp, "pw"), on_computer(elsewhere), kind::TakenUserId{},
         "That user ID is already taken.", account_files(elsewhere, "taken")},
        {"unreachable relay", request("newbie", SignInMode::SignUp, "pw"), unreachable,
         kind::Unreachable{nowhere, ""}, "Cannot reach the relay at " + nowhere + ": ",
         account_files(here, "newbie")},
        {"wrong passphrase",
         request("taken", SignInMode::LogIn, "not it"),
         on_computer(),
         kind::WrongPassphrase{},
         "Wrong passphrase",
         {}},
        {"keys not here",
         request("owner", SignInMode::LogIn, "pw"),
         on_computer(elsewhere),
         kind::KeysNotHere{},
         "Authentication failed: this account's keys are not on this computer",
         {}},
        {"no vault", request("ghost", SignInMode::LogIn, "pw"), on_computer(), kind::NoVault{},
         "No vault found on this device", account_files(here, "ghost")},
        {"vault already here",
         request("taken", SignInMode::SignUp, "pw"),
         on_computer(),
         kind::VaultExists{},
         "An account for this user ID already exists",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [failure, ms] = sign_in_failure(c.request, c.options);
        std::cout << c.name << ": failed after " << ms << " ms" << std::endl;
        EXPECT_EQ(failure.index(), c.expected.index());
        const std::string words = sign_in_failure_words(failure);
        EXPECT_EQ(words.substr(0, c.words.size()), c.words) << words;
        if (const auto* u = std::get_if<kind::Unreachable>(&failure)) {
            EXPECT_EQ(u->url, nowhere);
            EXPECT_FALSE(u->reason.empty());
        }
        EXPECT_FALSE(any_exists(c.left_alone));
        // Not a time-out: the relay's answer (or the refused connection) ended it.
        EXPECT_LT(ms, reply_timeout.count() / 2);
    }
    // What was there before the failed tries is still there.
    EXPECT_TRUE(fs::exists(here / "taken_vault.json"));
    EXPECT_TRUE(fs::exists(elsewhere / "owner_vault.json"));
}

TEST_F(SignInTest, SignUpCanBeTriedAgainAfterAFailure) {
    SignInOptions unreachable = on_computer();
    unreachable.session.relay_url = closed_port_url();
    const auto [failure, ms] =
        sign_in_failure(request("retry", SignInMode::SignUp, "pw-1"), unreachable);
    ASSERT_TRUE(std::holds_alternative<kind::Unreachable>(failure));
    // The data folder held nothing before: it is gone again.
    EXPECT_FALSE(fs::exists(home / ".lumetra"));

    auto s = sign_in_ok(request("retry", SignInMode::SignUp, "pw-2"), on_computer());
    EXPECT_EQ(s->link_status().state, LinkState::Connected);
    s.reset();
    auto back = sign_in_ok(request("retry", SignInMode::LogIn, "pw-2"), on_computer());
    EXPECT_EQ(back->link_status().state, LinkState::Connected);
}

// A registration refused because the ID was taken in the meantime fails at
// once and reads as taken (the words match "taken" and "already registered").
TEST_F(SignInTest, RegistrationRefusedForATakenIdFailsAtOnce) {
    sessions_.push_back(std::make_unique<GuiSession>("late", false, options()));
    GuiSession& late = *sessions_.back();
    auto registration = late.setup_new_identity(std::string("pw"));
    run_task(late.connect()); // "hello" while the ID is still free
    SignInOptions elsewhere = on_computer(home / "first-computer");
    sign_in_ok(request("late", SignInMode::SignUp, "pw"), elsewhere).reset();

    QElapsedTimer clock;
    clock.start();
    std::exception_ptr failure;
    try {
        run_task(late.register_device(registration));
    } catch (const RegistrationRefusedError&) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    std::cout << "refused registration failed after " << clock.elapsed() << " ms" << std::endl;
    EXPECT_EQ(failure_words(failure), "That user ID is already taken.");
    EXPECT_EQ(failure_words(std::make_exception_ptr(RegistrationRefusedError("user ID is taken"))),
              "That user ID is already taken.");
}

TEST_F(SignInTest, SlowStepsReportTheirProgress) {
    std::vector<SlowStep> steps;
    std::vector<std::pair<size_t, size_t>> reports;
    auto report = [&](SlowStep step, size_t finished, size_t total) {
        if (finished == 0) {
            steps.push_back(step);
        }
        reports.emplace_back(finished, total);
    };
    SignInOptions o = on_computer();
    o.on_slow_step = report;
    sign_in_ok(request("slow", SignInMode::SignUp, "pw"), o).reset();
    sign_in_ok(request("slow", SignInMode::LogIn, "pw"), o).reset();
    sign_in_ok(request("anon_slow", SignInMode::Anonymous, ""), o).reset();
    EXPECT_EQ(steps, (std::vector<SlowStep>{SlowStep::CreatingVault, SlowStep::UnlockingVault}));
    // Two derivations (vault, session store) per step, each reported once.
    const std::vector<std::pair<size_t, size_t>> one_step{{0, 2}, {1, 2}, {2, 2}};
    std::vector<std::pair<size_t, size_t>> both = one_step;
    both.insert(both.end(), one_step.begin(), one_step.end());
    EXPECT_EQ(reports, both);
}

// The derivations run off the event loop: a repeating timer keeps firing
// through a log-in whose derivations each take far longer than the bound.
TEST_F(SignInTest, EventLoopKeepsRunningThroughTheDerivations) {
    // The limits are part of the key: the sign-up runs under them too.
    set_kdf_limits(KdfLimits{3, size_t{256} << 20});
    sign_in_ok(request("alice", SignInMode::SignUp, "pw-alice"), on_computer()).reset();
    QElapsedTimer one;
    one.start();
    derive_vault_key("pw-alice", random_bytes(KDF_SALT_BYTES));
    const qint64 one_ms = one.elapsed();

    QElapsedTimer since_tick;
    since_tick.start();
    qint64 longest_stall = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest_stall = std::max(longest_stall, since_tick.restart()); });
    ticker.start(5);
    QElapsedTimer wall;
    wall.start();
    sign_in_ok(request("alice", SignInMode::LogIn, "pw-alice"), on_computer()).reset();
    const qint64 wall_ms = wall.elapsed();
    ticker.stop();
    longest_stall = std::max(longest_stall, since_tick.elapsed());
    set_kdf_limits(CHEAP_KDF);
    std::cout << "log-in " << wall_ms << " ms, one derivation " << one_ms
              << " ms, longest event-loop stall " << longest_stall << " ms" << std::endl;
    EXPECT_LT(longest_stall, 1000);
}

// A log-in that may keep trying completes without the relay: the identity is
// unlocked, a text waits in the outbox, and the link comes up by itself once
// the relay is back. Sign-ups and wrong passphrases still fail.
TEST_F(SignInTest, LogInThatKeepsTryingCompletesWithoutTheRelay) {
    reconnect_first_delay = 200ms;
    reconnect_max_delay = 500ms;
    sign_in_ok(request("alice", SignInMode::SignUp, "pw-alice"), on_computer()).reset();
    sign_in_ok(request("bob", SignInMode::SignUp, "pw-bob"), on_computer()).reset();
    SignInOptions keep_trying = on_computer();
    keep_trying.session.retry_first_connect = true;
    relay_->kill9();

    const auto [wrong, wrong_ms] =
        sign_in_failure(request("alice", SignInMode::LogIn, "not it"), keep_trying);
    EXPECT_TRUE(std::holds_alternative<kind::WrongPassphrase>(wrong));
    const auto [new_user, new_user_ms] =
        sign_in_failure(request("carol", SignInMode::SignUp, "pw-carol"), keep_trying);
    EXPECT_TRUE(std::holds_alternative<kind::Unreachable>(new_user));
    EXPECT_FALSE(any_exists(account_files(home / ".lumetra", "carol")));

    auto alice = sign_in_ok(request("alice", SignInMode::LogIn, "pw-alice"), keep_trying);
    EXPECT_EQ(alice->link_status().state, LinkState::Reconnecting);
    EXPECT_FALSE(alice->link_status().reason.empty());
    run_task(alice->send_to_peer("bob", "written while the relay was away"));
    ASSERT_EQ(alice->outbox_snapshot().size(), 1u);

    relay_->restart();
    ASSERT_TRUE(
        wait_until([&] { return alice->link_status().state == LinkState::Connected; }, 10s));
    ASSERT_TRUE(wait_until([&] { return alice->outbox_snapshot().empty(); }));
    Inbox b_in;
    login("bob", &b_in);
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    EXPECT_EQ(b_in.received_texts(), std::vector<std::string>{"written while the relay was away"});
}

} // namespace
} // namespace vesparo::test
