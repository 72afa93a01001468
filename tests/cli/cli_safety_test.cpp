// Safety numbers with vesparo-cli processes and the real relay over TLS, also
// through a relay in the middle that swaps identity keys. Every command is a
// process of its own: pins and a blocked send outlive each one.
#include <regex>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "cli_relay_fixture.h"
#include "frame_rewriting_proxy.h"
#include "history_store.h"
#include "session.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

using Toward = FrameRewritingProxy::Toward;

// Eleven groups of five digits with a space after each, then a twelfth without one: 12 x 5 = 60
// digits, 71 characters in all.
const std::regex SIXTY_DIGITS("^([0-9]{5} ){11}[0-9]{5}$");

// A frame of type `type` whose string at `object`.`key` is `from` gets `to` there.
FrameRewritingProxy::Rewrite swap_member(Toward toward, const char* type, const char* object,
                                         const char* key, const std::string& from,
                                         const std::string& to) {
    // The strings are captured by value, but `type`, `object` and `key` are captured as bare
    // pointers. They must outlive the proxy's use of the lambda, which the string literals passed
    // by the tests do.
    return [=](Toward t, const QString& frame) -> std::optional<QString> {
        Json j = Json::parse(frame.toStdString(), nullptr, false);
        // A frame that is not JSON is tested for before value(), which throws on a discarded
        // value. Frames that don't match go back as they came.
        if (t != toward || j.is_discarded() || j.value("type", "") != type) {
            return frame;
        }
        // An empty `object` means the key sits at the top level, as "target_user_id" does in a
        // "fetch_bundle" frame. Looking up a missing member adds a null to `j`, but that fails
        // is_object() below, and the untouched `frame` is returned rather than `j`.
        Json& holder = object[0] == '\0' ? j : j[object];
        if (!holder.is_object() || holder.value(key, "") != from) {
            return frame;
        }
        // Only here is the frame written out anew from the parsed JSON, so its spacing may differ
        // from what was received.
        holder[key] = to;
        return QString::fromStdString(j.dump());
    };
}

// Each helper runs vesparo-cli under the fixture's HOME, so vaults, pins and marks written by one
// command are found by the next. `through_proxy` picks the path to the relay for that one process;
// a test sets `proxy_->rewrite` and then sends or listens through the proxy to have frames
// altered, while the other users talk to the relay directly.
class CliSafetyTest : public CliRelayTest {
protected:
    // The base must run first: the proxy is built from the URL of the relay it starts.
    void SetUp() override {
        CliRelayTest::SetUp();
        proxy_ = std::make_unique<FrameRewritingProxy>(relay_->url(), test_cert_dir());
    }
    // The proxy goes before the base stops the relay it forwards to.
    void TearDown() override {
        proxy_.reset();
        CliRelayTest::TearDown();
    }

    // `through_proxy`: the relay in the middle carries this process's frames.
    std::unique_ptr<QProcess> cli(const std::string& user, const char* mode,
                                  const QStringList& command, bool through_proxy = false) {
        // Only the URL changes with `through_proxy`; the CA file is the relay's on both paths.
        const CliPlace place{home, through_proxy ? proxy_->url() : relay_->url(),
                             relay_->ca_file()};
        return start_cli(place, user, mode, command);
    }
    CliResult run(const std::string& user, const char* mode, const QStringList& command,
                  bool through_proxy = false) {
        // The temporary that owns the process lives until the end of this statement, long enough
        // for finish_cli to wait for it and copy its output.
        return finish_cli(*cli(user, mode, command, through_proxy));
    }
    // A short "listen" is enough to create the vault and register the user. The assertion ends
    // only this helper, not the calling test.
    void sign_up(const std::string& user) {
        const CliResult r = run(user, "--signup", {"listen", "--timeout", "0.5"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    QProcess& listener(const std::string& user, bool through_proxy = false) {
        // Ownership goes to `running_`, so TearDown kills the process if an assertion leaves the
        // test early. The returned reference points at the heap object and stays valid when the
        // vector grows.
        running_.push_back(cli(user, "--login", {"listen", "--timeout", "60"}, through_proxy));
        QProcess& p = *running_.back();
        std::string err;
        // This drains standard error only; standard output stays unread for the caller's
        // read_until.
        EXPECT_TRUE(wait_for_log(p, err, "listening as " + user)) << err;
        return p;
    }
    // The printed line of "safety-number"; empty JSON when it failed.
    Json safety_number(const std::string& user, const std::string& peer) {
        // A failed command gives a null Json without failing the test here, so callers that can't
        // rely on success check is_null() before they use at().
        const CliResult r = run(user, "--login", {"safety-number", QString::fromStdString(peer)});
        if (r.exit_code != 0) {
            return Json();
        }
        const Json line = json_lines(r.out).at(0);
        EXPECT_TRUE(std::regex_match(line.at("safety_number").get<std::string>(), SIXTY_DIGITS))
            << line;
        return line;
    }
    // As in sign_up, a failed assertion returns from the helper and the test goes on.
    void send_ok(const std::string& from, const std::string& to, const std::string& text,
                 bool through_proxy = false) {
        const CliResult r =
            run(from, "--login", {"send", QString::fromStdString(to), QString::fromStdString(text)},
                through_proxy);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    // The notes in `user`'s history with `peer`, read in this process.
    std::vector<HistoryEntry> history_of(const std::string& user, const std::string& peer) {
        // The passphrase must match the "pw-" + user that start_cli hands to the processes, or the
        // vault they made can't be unlocked.
        GuiSession s(user);
        s.unlock_existing_identity("pw-" + user);
        return s.history()->latest(peer, 50).entries;
    }

    std::unique_ptr<FrameRewritingProxy> proxy_;
};

TEST_F(CliSafetyTest, BothSidesPrintTheSameNumberAndTheVerifiedMarkRoundTrips) {
    sign_up("alice");
    const CliResult first = run("bob", "--signup", {"send", "alice", "hi"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // Alice learns bob's keys by receiving his text, while bob got hers by sending. Both sides
    // need this exchange before "safety-number" has anything to print.
    QProcess& alice = listener("alice");
    std::string out;
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return l.value("text", "") == "hi"; }));
    alice.terminate();
    finish_cli(alice);
    relay_->stop(); // none of these commands needs the relay

    const Json at_alice = safety_number("alice", "bob");
    const Json at_bob = safety_number("bob", "alice");
    ASSERT_FALSE(at_alice.is_null());
    ASSERT_FALSE(at_bob.is_null());
    EXPECT_EQ(at_alice.at("safety_number"), at_bob.at("safety_number"));
    // Comparing the whole object also proves that no further member, such as "change_pending", is
    // printed.
    EXPECT_EQ(at_alice, Json({{"peer", "bob"},
                              {"safety_number", at_bob.at("safety_number")},
                              {"verified", false}}));

    struct Step {
        const char* user;
        const char* command;
        const char* peer;
        int exit_code;
        std::optional<bool> verified; // as printed afterwards
        // Standard error of a failure; none: "no safety number yet".
        const char* err = nullptr;
    };
    // The steps build on each other through the stored marks. Alice's "verify" survives into her
    // next run but leaves bob's view at false, because each side keeps its own mark. Carol fails
    // throughout since alice never exchanged a text with her, and "accept" for bob fails because
    // no change is pending.
    const std::vector<Step> steps = {
        {"alice", "verify", "bob", 0, true},
        {"alice", "safety-number", "bob", 0, true},
        {"bob", "safety-number", "alice", 0, false},
        {"alice", "unverify", "bob", 0, false},
        {"alice", "safety-number", "bob", 0, false},
        {"bob", "verify", "alice", 0, true},
        {"alice", "safety-number", "carol", 1, {}},
        {"alice", "verify", "carol", 1, {}},
        {"alice", "accept", "carol", 1, {}},
        {"alice", "accept", "bob", 1, {}, "bob has not changed"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.user) + " " + s.command + " " + s.peer);
        const CliResult r = run(s.user, "--login", {s.command, s.peer});
        ASSERT_EQ(r.exit_code, s.exit_code) << r.err;
        // This asks whether a value is expected, not whether it is true: a step with `false` is
        // still a success whose printed mark is compared. Only `{}` selects the failure branch,
        // with empty standard output and a reason on standard error.
        if (s.verified) {
            EXPECT_EQ(json_lines(r.out).at(0).at("verified"), *s.verified);
        } else {
            EXPECT_EQ(r.out, "");
            const std::string why =
                s.err ? s.err
                      : std::string("no safety number yet: exchange a text with ") + s.peer +
                            " first";
            EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        }
    }
    // Wrong usage exits 2, apart from the 1 of a command that ran and failed: here a missing peer,
    // a mode that "verify" does not take, and one argument too many.
    EXPECT_EQ(run("alice", "--login", {"safety-number"}).exit_code, 2);
    EXPECT_EQ(run("alice", "--signup", {"verify", "bob"}).exit_code, 2);
    EXPECT_EQ(run("alice", "--login", {"accept", "bob", "carol"}).exit_code, 2);
}

// (a) The relay hands alice mallory's bundle as bob's at first contact: her
// number for bob is not bob's number for her. Bob's own first message then
// shows her the change, and the unverified number is taken at once.
TEST_F(CliSafetyTest, ABundleSwappedAtFirstContactGivesAnotherNumber) {
    for (const char* user : {"alice", "bob", "mallory"}) {
        sign_up(user);
    }
    // Together the two rewrites hide the swap from alice: her request for bob's bundle asks the
    // relay for mallory's, and the "mallory" in the reply is turned back into "bob".
    auto to_relay =
        swap_member(Toward::Relay, "fetch_bundle", "", "target_user_id", "bob", "mallory");
    auto to_client =
        swap_member(Toward::Client, "prekey_bundle", "bundle", "user_id", "mallory", "bob");
    // Chaining is possible because each rewrite hands back frames of the other direction
    // unchanged. value() can't throw, as swap_member's lambda returns a frame on every path.
    proxy_->rewrite = [=](Toward t, const QString& f) {
        return to_client(t, to_relay(t, f).value());
    };
    send_ok("alice", "bob", "hello bob", true);
    // One request and one reply. A different count would mean that the attack did not take place
    // as planned.
    EXPECT_EQ(proxy_->rewritten(), 2);
    // Bob sends directly, so this text carries his real keys. Alice is not listening yet, so she
    // still holds mallory's keys for "bob" when the numbers are compared below.
    send_ok("bob", "alice", "hello alice");

    const Json alice_sees = safety_number("alice", "bob");
    const Json bob_sees = safety_number("bob", "alice");
    ASSERT_FALSE(alice_sees.is_null());
    ASSERT_FALSE(bob_sees.is_null());
    EXPECT_NE(alice_sees.at("safety_number"), bob_sees.at("safety_number"));

    QProcess& alice = listener("alice", true);
    std::string out;
    ASSERT_TRUE(
        read_until(alice, out, [](const Json& l) { return l.value("text", "") == "hello alice"; }));
    // The order counts: the change is announced before the text that caused it. The cut at the
    // last newline keeps a half-read line away from the parser.
    EXPECT_EQ(json_lines(out.substr(0, out.rfind('\n'))),
              (std::vector<Json>{{{"event", "safety_number_changed"}, {"peer", "bob"}},
                                 {{"from", "bob"}, {"text", "hello alice"}}}));
    alice.terminate();
    finish_cli(alice);
    // Alice had not verified the old number, so the new keys replaced it without "accept", and she
    // now agrees with bob.
    EXPECT_EQ(safety_number("alice", "bob").at("safety_number"), bob_sees.at("safety_number"));
}

// (b) After a genuine session that both verified, the relay passes mallory's
// first message to alice as bob's: the note, a cleared mark, a blocked send
// (also in later runs), and the texts still shown.
TEST_F(CliSafetyTest, VerifiedPeersChangedKeysBlockSendingAcrossRestarts) {
    for (const char* user : {"alice", "bob", "mallory"}) {
        sign_up(user);
    }
    // This has to come before the rewrite is installed, so that alice first pins bob's real keys.
    send_ok("bob", "alice", "genuine");
    {
        QProcess& alice = listener("alice", true);
        std::string out;
        ASSERT_TRUE(
            read_until(alice, out, [](const Json& l) { return l.value("text", "") == "genuine"; }));
        alice.terminate();
        finish_cli(alice);
    }
    ASSERT_EQ(run("alice", "--login", {"verify", "bob"}).exit_code, 0);
    ASSERT_EQ(run("bob", "--login", {"verify", "alice"}).exit_code, 0);
    const Json before = safety_number("alice", "bob");
    // Equal numbers show that both marks rest on the genuine keys; `before` is the baseline for
    // the comparison after the swap.
    ASSERT_EQ(before.at("safety_number"), safety_number("bob", "alice").at("safety_number"));

    // Mallory sends straight to the relay. Her name is replaced only on the way out, when alice's
    // listener fetches the messages through the proxy.
    proxy_->rewrite =
        swap_member(Toward::Client, "incoming_message", "envelope", "sender_id", "mallory", "bob");
    send_ok("mallory", "alice", "it is me, bob");
    send_ok("mallory", "alice", "really");
    QProcess& alice = listener("alice", true);
    std::string out;
    ASSERT_TRUE(
        read_until(alice, out, [](const Json& l) { return l.value("text", "") == "really"; }));
    // Two texts come with the changed keys, but the change is announced once, ahead of the first.
    EXPECT_EQ(json_lines(out.substr(0, out.rfind('\n'))),
              (std::vector<Json>{{{"event", "safety_number_changed"}, {"peer", "bob"}},
                                 {{"from", "bob"}, {"text", "it is me, bob"}},
                                 {{"from", "bob"}, {"text", "really"}}}));
    alice.terminate();
    finish_cli(alice);

    const Json after = safety_number("alice", "bob");
    EXPECT_EQ(after.at("verified"), false);
    // The default makes a missing "change_pending" count as false, so the check fails cleanly
    // instead of throwing.
    EXPECT_EQ(after.value("change_pending", false), true);
    EXPECT_NE(after.at("safety_number"), before.at("safety_number")); // the new keys', to compare
    const std::string blocked =
        "bob's safety number has changed. Compare it again before you send.";
    // Each round is a new process, so the second refusal shows that the block was stored and that
    // the first attempt did not clear it. Exit code 4 sets it apart from an ordinary failure (1).
    for (int run_number = 0; run_number < 2; ++run_number) {
        const CliResult r = run("alice", "--login", {"send", "bob", "secret"});
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find(blocked), std::string::npos) << r.err;
    }
    // A pending change can't be marked as verified directly; it has to be accepted first.
    EXPECT_EQ(run("alice", "--login", {"verify", "bob"}).exit_code, 1);
    // Bob listens long enough to receive anything waiting for him, so the empty output shows that
    // "secret" was not sent in spite of the refusals.
    const CliResult bob_listen = run("bob", "--login", {"listen", "--timeout", "2"});
    EXPECT_EQ(bob_listen.out, "") << "nothing reached bob";

    // The note is in the history, above the texts that came with the new keys.
    std::vector<std::string> seen;
    // The prefix tells notes from texts; a note with empty text shows up as a bare "note:".
    for (const HistoryEntry& e : history_of("alice", "bob")) {
        seen.push_back(e.kind == EntryKind::Note ? "note:" + e.text : e.text);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"note:", "genuine", "note:bob's safety number has changed.",
                                        "note:", "it is me, bob", "really"}));

    // Accepting takes the new keys, unverified, and sending works again.
    const CliResult accepted = run("alice", "--login", {"accept", "bob"});
    ASSERT_EQ(accepted.exit_code, 0) << accepted.err;
    const Json line = json_lines(accepted.out).at(0);
    EXPECT_EQ(line.at("verified"), false);
    // "accept" takes exactly the number that was shown as pending, so what the user compared is
    // what is now in force.
    EXPECT_EQ(line.at("safety_number"), after.at("safety_number"));
    EXPECT_FALSE(line.contains("change_pending"));
    // A separate run prints the same line, so the accepted state was stored.
    EXPECT_EQ(line, safety_number("alice", "bob"));
    send_ok("alice", "bob", "after accepting");
    // The change was used up by the first "accept"; a second one finds nothing pending and fails.
    EXPECT_EQ(run("alice", "--login", {"accept", "bob"}).exit_code, 1);
}

} // namespace
} // namespace vesparo::test
