// vesparo-cli processes talking through the real relay over TLS.
#include <fstream>
#include <iostream>

#include <QProcess>

#include "cli_relay_fixture.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

// Runs vesparo-cli as separate processes against a real relay and checks what a user or script
// would see: exit codes, JSON lines on standard output, words on standard error and files left in
// HOME. Short commands go through run(), which waits for the exit, while listener() keeps a
// "listen" process going that the test reads as it prints. Vaults, outbox and history live in the
// HOME shared by the processes, so later commands build on earlier ones, and the order inside a
// test matters. Stopping, killing or restarting `relay_` between commands shows which of them need
// the relay and what survives its loss.
class CliTest : public CliRelayTest {
protected:
    // A configured vesparo-cli process; `stdin_line` is written when given
    // (the passphrase then does not come from the environment).
    // Another computer: its own HOME, and perhaps another relay.
    struct Computer {
        // An unset member falls back to the fixture's own HOME or relay, so `{}` stands for the
        // usual computer.
        std::optional<fs::path> home;
        std::optional<std::string> relay_url;
    };

    std::unique_ptr<QProcess> cli(const std::string& user, const char* mode,
                                  const QStringList& command,
                                  const std::optional<std::string>& stdin_line = std::nullopt,
                                  const Computer& computer = {}) {
        // The CA file is that of `relay_` even when another relay URL is given.
        const CliPlace place{computer.home.value_or(home),
                             computer.relay_url.value_or(relay_->url()), relay_->ca_file()};
        return start_cli(place, user, mode, command, stdin_line);
    }

    using Result = CliResult;

    Result finish_process(QProcess& p, std::chrono::milliseconds limit = 30s) {
        return finish_cli(p, limit);
    }

    Result run(const std::string& user, const char* mode, const QStringList& command,
               const std::optional<std::string>& stdin_line = std::nullopt,
               const Computer& computer = {}) {
        // The named pointer keeps the process object alive until its output has been collected.
        auto p = cli(user, mode, command, stdin_line, computer);
        return finish_process(*p);
    }

    // Starts "listen" and waits until it is registered and listening.
    QProcess& listener(const std::string& user, const char* mode, const QStringList& extra) {
        // Kept in `running_` so that TearDown can kill it if the test stops early.
        running_.push_back(cli(user, mode, QStringList{"listen"} + extra));
        QProcess& p = *running_.back();
        std::string err;
        const bool ready = wait_for_log(p, err, "listening as " + user);
        // wait_for_log also succeeds when the words were printed by a process that has since
        // ended, so the state is checked as well. The caller can then count on a live listener.
        EXPECT_TRUE(ready && p.state() == QProcess::Running) << err;
        return p;
    }
};

// A real user's data folder (a vault made without the switch) refuses the
// cheap test limits before anything is read or written.
TEST_F(CliTest, TestKdfSwitchIsRefusedForARealVault) {
    const fs::path dir = home / ".lumetra";
    fs::create_directories(dir);
    // start_cli sets VESPARO_TEST_KDF_LIMITS for every process, so a vault lacking any sign of the
    // switch is all this case needs. The temporary stream closes at the end of the statement,
    // which puts the content on disk before the process starts.
    std::ofstream(dir / "erin_vault.json") << "{\"version\":1}";
    const Result r = run("erin", "--signup", {"send", "alice", "hi"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("VESPARO_TEST_KDF_LIMITS is refused"), std::string::npos) << r.err;
    // The unchanged content and the missing salt file show that the refusal came before any write.
    EXPECT_EQ(read_text(dir / "erin_vault.json"), "{\"version\":1}");
    EXPECT_FALSE(fs::exists(dir / "erin_sessions_salt.bin"));
}

TEST_F(CliTest, SendListenEchoAndQueuedDelivery) {
    // The heart and its variation selector take three UTF-8 bytes each, so the text is 9 bytes
    // long and tests the way through arguments, encryption and JSON beyond ASCII.
    const std::string heart = "hi \u2764\uFE0F";
    QProcess& alice = listener("alice", "--signup", {"--echo", "--timeout", "60"});

    const Result sent = run("bob", "--signup", {"send", "alice", QString::fromStdString(heart)});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, ""); // logs went to standard error
    // The switch is named on standard error even in a successful run, so its use doesn't go
    // unnoticed.
    EXPECT_NE(sent.err.find("VESPARO_TEST_KDF_LIMITS"), std::string::npos);

    std::string alice_out;
    // Each read drains the pipe and may return part of a line, so the pieces are collected until a
    // newline shows that the line is whole.
    ASSERT_TRUE(wait_until([&] {
        alice_out += alice.readAllStandardOutput().toStdString();
        return alice_out.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(json_lines(alice_out), std::vector<Json>{Json({{"from", "bob"}, {"text", heart}})});

    // Alice's echo waits at the relay until bob listens; the passphrase comes
    // from standard input this time.
    alice.terminate();
    // terminate() asks the process to end, and "listen" answers with a normal exit and code 0.
    const Result alice_end = finish_process(alice);
    EXPECT_EQ(alice_end.exit_code, 0);
    const Result bob_listen =
        run("bob", "--login", {"listen", "--timeout", "3"}, std::string("pw-bob"));
    // Bob was not connected when alice echoed his text, so receiving it now proves that the relay
    // queued it.
    EXPECT_EQ(bob_listen.exit_code, 0) << bob_listen.err;
    EXPECT_EQ(json_lines(bob_listen.out),
              std::vector<Json>{Json({{"from", "alice"}, {"text", heart}})});
}

TEST_F(CliTest, FailuresExitNonZeroWithTheReasonOnStandardError) {
    const Result no_vault = run("carol", "--login", {"send", "x", "y"});
    EXPECT_NE(no_vault.exit_code, 0);
    EXPECT_NE(no_vault.err.find("No vault found on this device"), std::string::npos);
    EXPECT_EQ(no_vault.out, "");

    // The sign-up itself succeeds and only the send fails. The vault it leaves is what makes the
    // next --signup report "already exists".
    const Result unknown_peer = run("carol", "--signup", {"send", "nobody-here", "hello"});
    EXPECT_NE(unknown_peer.exit_code, 0);
    EXPECT_EQ(unknown_peer.out, "");

    const Result again = run("carol", "--signup", {"send", "x", "y"});
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("already exists"), std::string::npos);

    // An unknown command is a usage error with its own code, 2.
    const Result usage = run("carol", "--login", {"shout"});
    EXPECT_EQ(usage.exit_code, 2);
}

TEST_F(CliTest, ListenKeepsListeningAcrossARelayRestart) {
    QProcess& alice = listener("alice", "--signup", {"--timeout", "60"});
    std::string out;
    // Alice has already reported that she is listening and `out` is still empty, so the first line
    // collected is the loss of the link.
    relay_->kill9();
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return is_link(l, "reconnecting"); }))
        << out;
    relay_->restart();
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return is_link(l, "connected"); }))
        << out;
    const Result sent = run("bob", "--signup", {"send", "alice", "after the restart"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    // Only the text line has a "from" member; the link events read so far don't match.
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return l.contains("from"); })) << out;

    const std::vector<Json> lines = json_lines(out.substr(0, out.rfind('\n')));
    // The least possible is three lines: the loss, the return and the text.
    ASSERT_GE(lines.size(), 3u);
    const Json& lost = lines.front();
    EXPECT_TRUE(is_link(lost, "reconnecting")) << lost;
    EXPECT_TRUE(lost.at("retry_in_ms").is_number_integer());
    EXPECT_GT(lost.at("retry_in_ms").get<int>(), 0);
    // The first wait may be anything from 1 ms up to the first delay, so a range is checked
    // instead of an exact value.
    EXPECT_LE(lost.at("retry_in_ms").get<int>(), RECONNECT_FIRST_DELAY.count());
    EXPECT_TRUE(lost.at("reason").is_string());
    // Every try in between is another "reconnecting"; then the link is back.
    for (size_t i = 1; i + 2 < lines.size(); ++i) {
        // The last two lines are left out, as they are checked below. With 5 lines this covers
        // indexes 1 and 2, with 3 lines none. Adding 2 to `i` avoids subtracting from an unsigned
        // size.
        EXPECT_TRUE(is_link(lines[i], "reconnecting")) << lines[i];
    }
    EXPECT_EQ(lines[lines.size() - 2], Json({{"event", "link"}, {"state", "connected"}}));
    EXPECT_EQ(lines.back(), Json({{"from", "bob"}, {"text", "after the restart"}}));

    alice.terminate();
    EXPECT_EQ(finish_process(alice).exit_code, 0);
}

// With the relay away, "send" keeps the text in the outbox, tries for its
// time-out and exits 3; the next run of the sender delivers it, once.
TEST_F(CliTest, SendWhileTheRelayIsDownQueuesTheTextForTheNextRun) {
    QProcess& alice = listener("alice", "--signup", {"--timeout", "120"});
    // Bob must register while the relay is up, because signing up needs it.
    ASSERT_EQ(run("bob", "--signup", {"listen", "--timeout", "0.1"}).exit_code, 0);
    std::string out;
    relay_->kill9();
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return is_link(l, "reconnecting"); }));

    // A failure that is not the link's still ends the command at once.
    const Result wrong =
        run("bob", "--login", {"send", "alice", "never", "--timeout", "1"}, std::string("not it"));
    // The passphrase is checked before the missing relay matters: this exits 1, not the 3 of a
    // queued text. "never" must not reach the outbox either, which the final list of received
    // texts confirms.
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("vesparo-cli: Wrong passphrase"), std::string::npos) << wrong.err;

    QElapsedTimer clock;
    // The measured time includes starting the process and unlocking the vault, not just the wait
    // of one second.
    clock.start();
    const Result queued =
        run("bob", "--login", {"send", "alice", "while the relay was down", "--timeout", "1"});
    const qint64 took = clock.elapsed();
    std::cout << "send --timeout 1 without a relay returned after " << took << " ms" << std::endl;
    // Code 3 tells a script that the text is kept rather than lost, and so need not be sent again.
    EXPECT_EQ(queued.exit_code, 3) << queued.err;
    EXPECT_NE(queued.err.find("queued: will be sent at the next connection"), std::string::npos)
        << queued.err;
    EXPECT_EQ(queued.out, "");
    // Well below the default wait of 30 s, with room for a slow process start.
    EXPECT_LT(took, 20'000) << "held to the default wait, not to --timeout 1";

    relay_->restart();
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return is_link(l, "connected"); }));
    // A "listen" is enough to deliver the outbox; the next run need not be another "send".
    QProcess& bob = listener("bob", "--login", {"--timeout", "60"});
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return l.contains("text"); })) << out;
    // Bob's listener ends before the next command uses the same vault and outbox.
    bob.terminate();
    EXPECT_EQ(finish_process(bob).exit_code, 0);
    // A later send goes out after it, and nothing of the earlier run comes again.
    const Result later = run("bob", "--login", {"send", "alice", "later"});
    ASSERT_EQ(later.exit_code, 0) << later.err;
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) {
        return l.value("text", "") == "later";
    })) << out;
    // The exact list rules out a second copy of the queued text ahead of "later", as well as the
    // "never" of the failed run.
    EXPECT_EQ(received_texts(out), (std::vector<std::string>{"while the relay was down", "later"}));
    alice.terminate();
    EXPECT_EQ(finish_process(alice).exit_code, 0);
}

// Each failure of signing in: exit code 1, the user's words on standard error,
// nothing on standard output, and no file of a failed sign-up left behind.
TEST_F(CliTest, SignInFailuresPrintTheUsersWords) {
    // This takes the name "alice" at the main relay, which the cases below depend on.
    ASSERT_EQ(run("alice", "--signup", {"listen", "--timeout", "0.1"}).exit_code, 0);
    // A computer whose "alice" signed up at another relay: other keys.
    const fs::path elsewhere = home / "elsewhere";
    {
        // The second relay is needed only for the sign-up and ends with this block. What remains
        // is a HOME in `elsewhere` with an "alice" vault whose keys the main relay doesn't know.
        RelayProcess other(home / "other-relay.db");
        const Result r = run("alice", "--signup", {"listen", "--timeout", "0.1"}, std::nullopt,
                             {elsewhere, other.url()});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // A free port has no relay behind it, so connecting there fails.
    const std::string nowhere = "wss://127.0.0.1:" + std::to_string(free_port());
    struct Case {
        const char* name;
        std::string user;
        const char* mode;
        std::optional<std::string> passphrase;
        Computer computer;
        std::string words;
    };
    // Each case breaks one thing. "taken" uses an empty HOME, so the refusal comes from the relay
    // and not from a local vault; "keys not here" has a vault and the right passphrase, but the
    // keys made for the other relay.
    const std::vector<Case> cases = {
        {"taken",
         "alice",
         "--signup",
         std::nullopt,
         {home / "new-computer", std::nullopt},
         "That user ID is already taken."},
        {"wrong passphrase", "alice", "--login", std::string("not it"), {}, "Wrong passphrase"},
        {"keys not here",
         "alice",
         "--login",
         std::nullopt,
         {elsewhere, std::nullopt},
         "Authentication failed: this account's keys are not on this computer"},
        {"unreachable",
         "newbie",
         "--signup",
         std::nullopt,
         {std::nullopt, nowhere},
         "Cannot reach the relay at " + nowhere + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer clock;
        clock.start();
        // A "listen" that gets in exits 0 when its time is up, so exit code 1 can only come from
        // the failed sign-in.
        const Result r =
            run(c.user, c.mode, {"listen", "--timeout", "30"}, c.passphrase, c.computer);
        std::cout << c.name << ": exit " << r.exit_code << " after " << clock.elapsed() << " ms"
                  << std::endl;
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        // For the unreachable relay the expected words stop at the colon, because the reason after
        // it depends on the system.
        EXPECT_NE(r.err.find("vesparo-cli: " + c.words), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err; // words, not type names
    }
    // Both failed sign-ups, the one refused by the relay and the one that never reached it, must
    // leave no vault. Otherwise a later --signup would stop at "already exists".
    EXPECT_FALSE(fs::exists(home / "new-computer" / ".lumetra" / "alice_vault.json"));
    EXPECT_FALSE(fs::exists(home / ".lumetra" / "newbie_vault.json"));
    // The failed sign-ups left nothing that stops the next one.
    const Result retry = run("newbie", "--signup", {"listen", "--timeout", "0.1"});
    // The same user and HOME now succeed at the working relay.
    EXPECT_EQ(retry.exit_code, 0) << retry.err;
}

// Texts both ways, then "history" on each side with the relay gone: the
// stored lines, oldest first, with their states; --limit keeps the newest.
TEST_F(CliTest, HistoryPrintsStoredTextsOldestFirstWithoutTheRelay) {
    QProcess& alice = listener("alice", "--signup", {"--timeout", "60"});
    const std::vector<std::string> texts = {"one", "two \u2764", "three"};
    for (size_t i = 0; i < texts.size(); ++i) {
        // Only the first run may sign up; the later ones find the vault and log in.
        const Result sent = run("bob", i == 0 ? "--signup" : "--login",
                                {"send", "alice", QString::fromStdString(texts[i])});
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
    }
    std::string alice_out;
    // Waiting for the last text makes sure that all three are received before alice is stopped.
    ASSERT_TRUE(read_until(alice, alice_out, [&](const Json& line) {
        return line.value("text", "") == texts.back();
    }));
    alice.terminate();
    EXPECT_EQ(finish_process(alice).exit_code, 0);
    // Bob is not listening, so the reply waits at the relay until his "listen" below fetches and
    // stores it.
    ASSERT_EQ(run("alice", "--login", {"send", "bob", "reply"}).exit_code, 0);
    const Result bob_listen = run("bob", "--login", {"listen", "--timeout", "3"});
    ASSERT_EQ(bob_listen.exit_code, 0) << bob_listen.err;
    ASSERT_EQ(json_lines(bob_listen.out).size(), 1u) << bob_listen.out;
    relay_->stop(); // "history" needs no relay

    auto line = [](const char* dir, const char* peer, const std::string& text, const char* state) {
        return Json({{"dir", dir}, {"peer", peer}, {"text", text}, {"state", state}});
    };
    auto without_time = [](const std::string& out) {
        std::vector<Json> lines = out.empty() ? std::vector<Json>{} : json_lines(out);
        int64_t last = 0;
        for (Json& l : lines) {
            // Equal times are allowed, since two texts can share a timestamp. The time is then
            // removed because a test can't predict it, which leaves lines that can be compared
            // exactly.
            EXPECT_GE(l.at("time").get<int64_t>(), last); // oldest first
            last = l.at("time").get<int64_t>();
            l.erase("time");
        }
        return lines;
    };
    const Result alice_history = run("alice", "--login", {"history", "bob"});
    ASSERT_EQ(alice_history.exit_code, 0) << alice_history.err;
    std::vector<Json> want_alice, want_bob;
    for (const std::string& t : texts) {
        want_alice.push_back(line("in", "bob", t, "received"));
        want_bob.push_back(line("out", "alice", t, "sent"));
    }
    // The reply comes last on both sides, with direction and state mirrored: "out" and "sent" for
    // alice, "in" and "received" for bob.
    want_alice.push_back(line("out", "bob", "reply", "sent"));
    want_bob.push_back(line("in", "alice", "reply", "received"));
    EXPECT_EQ(without_time(alice_history.out), want_alice);

    // The passphrase from standard input, as for every command.
    const Result bob_history = run("bob", "--login", {"history", "alice"}, std::string("pw-bob"));
    ASSERT_EQ(bob_history.exit_code, 0) << bob_history.err;
    EXPECT_EQ(without_time(bob_history.out), want_bob);
    const Result bob_two = run("bob", "--login", {"history", "alice", "--limit", "2"});
    ASSERT_EQ(bob_two.exit_code, 0) << bob_two.err;
    // Bob has four entries, "one", "two", "three" and the reply. A limit of 2 keeps "three" and
    // the reply, still oldest first.
    EXPECT_EQ(without_time(bob_two.out), std::vector<Json>(want_bob.end() - 2, want_bob.end()));

    const Result nobody = run("bob", "--login", {"history", "nobody"});
    // A peer without any history is an empty result, not a failure.
    EXPECT_EQ(nobody.exit_code, 0) << nobody.err;
    EXPECT_EQ(nobody.out, "");
    // 0 and 501 lie just outside the allowed range of 1 to 500; the others are not a number and a
    // negative one. All are refused as wrong usage before anything is printed.
    for (const char* bad : {"0", "501", "many", "-3"}) {
        const Result r = run("bob", "--login", {"history", "alice", "--limit", bad});
        EXPECT_EQ(r.exit_code, 2) << bad;
        EXPECT_NE(r.err.find("--limit needs a whole number from 1 to 500"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
    const Result wrong = run("bob", "--login", {"history", "alice"}, std::string("not-it"));
    // The history can't be read without the right passphrase, even though no relay is involved.
    EXPECT_NE(wrong.exit_code, 0);
    EXPECT_NE(wrong.err.find("Wrong passphrase"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.out, "");
}

TEST_F(CliTest, AnonymousUsersTalk) {
    // Both sides use --anonymous, and dave must be listening before erin sends.
    QProcess& dave = listener("anon_dave", "--anonymous", {"--timeout", "30"});
    const Result sent = run("anon_erin", "--anonymous", {"send", "anon_dave", "psst"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    std::string out;
    ASSERT_TRUE(wait_until([&] {
        out += dave.readAllStandardOutput().toStdString();
        return out.find('\n') != std::string::npos;
    }));
    EXPECT_EQ(json_lines(out), std::vector<Json>{Json({{"from", "anon_erin"}, {"text", "psst"}})});
    // The text did arrive, so the missing files show that anonymous users leave neither vault nor
    // history on disk. Dave's process is still running at this point and is ended by TearDown.
    EXPECT_FALSE(fs::exists(home / ".lumetra" / "anon_dave_vault.json"));
    EXPECT_FALSE(fs::exists(home / ".lumetra" / "anon_dave_history.db"));
    EXPECT_FALSE(fs::exists(home / ".lumetra" / "anon_erin_history.db"));
}

} // namespace
} // namespace vesparo::test
