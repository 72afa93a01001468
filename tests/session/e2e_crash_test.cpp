// kill -9 of a real client process right after a send and right after a
// receive: after a restart nothing is lost, nothing is shown twice by the
// program that runs on, and no message number is used twice (the peer
// decrypts everything, with no undecryptable note).
#include "outbox_support.h"

namespace vesparo::test {
namespace {

std::vector<std::string> numbered(const char* stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(std::string(stem) + " " + std::to_string(i));
    }
    return out;
}

QStringList send_args(const std::string& peer, const std::vector<std::string>& texts) {
    QStringList out;
    for (const auto& t : texts) {
        out << "--send" << QString::fromStdString(peer) << QString::fromStdString(t);
    }
    return out;
}

TEST_F(OutboxTest, SenderKilledRightAfterASendLosesNothingAndReusesNoNumber) {
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    ClientRun first =
        run_client("alice", QStringList{"signup", "--until-sent"} + send_args("bob", {"one"}));
    ASSERT_EQ(first.exit_code, 0);

    // Stored, encrypted and handed to the socket, then killed.
    ClientRun killed =
        run_client("alice", QStringList{"login", "--die-after-send"} + send_args("bob", {"two"}));
    EXPECT_TRUE(killed.crashed);
    // Whatever reached the relay, the next run sends the same envelope again.
    ClientRun again =
        run_client("alice", QStringList{"login", "--until-sent"} + send_args("bob", {"three"}));
    ASSERT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.values("sent").size(), 2u); // "two" (again) and "three"

    ASSERT_TRUE(wait_for_texts(b_in, 3));
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(b_in.undecryptable.empty());
    EXPECT_EQ(bob.ratchet_sessions().at("alice").recv_count, 3u); // n = 0, 1, 2
}

// Killed at whatever point it has reached while a run of texts goes out:
// each restart finishes what the last one left, every text arrives once.
TEST_F(OutboxTest, SenderKilledMidRunRepeatedlyStillDeliversEachTextOnceInOrder) {
    Inbox b_in;
    signup("bob", &b_in);
    ASSERT_EQ(
        run_client("alice", QStringList{"signup", "--until-sent"} + send_args("bob", {"hello"}))
            .exit_code,
        0);
    const std::vector<std::string> texts = numbered("run", 12);
    bool killed_once = false;
    // Killed after the first, the fourth and the eighth text was confirmed.
    for (size_t after : {1u, 3u, 4u}) {
        ClientRun r = run_client(
            "alice",
            QStringList{"login", "--until-sent"} +
                (killed_once ? QStringList{} : send_args("bob", texts)),
            [after](const ClientRun& run) { return run.values("sent").size() >= after; });
        killed_once = true;
        if (!r.crashed) {
            break; // nothing was left to kill it in
        }
    }
    ASSERT_EQ(run_client("alice", {"login", "--until-sent"}).exit_code, 0);

    std::vector<std::string> want = {"hello"};
    want.insert(want.end(), texts.begin(), texts.end());
    ASSERT_TRUE(wait_for_texts(b_in, want.size()));
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(b_in.received_texts(), want);
    EXPECT_TRUE(b_in.undecryptable.empty());
}

TEST_F(OutboxTest, ReceiverKilledRightAfterShowingATextGetsItAgainAndOnlyOnce) {
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    // Bob shows the first text, then dies before storing or acking it.
    bool sent_first = false;
    ClientRun killed = run_client("bob", {"signup", "--die-after-receive", "--run-ms", "20000"},
                                  [&](const ClientRun& run) {
                                      if (!sent_first && !run.values("ready").empty()) {
                                          sent_first = true;
                                          send(alice, "bob", "r1");
                                      }
                                      return false;
                                  });
    EXPECT_TRUE(killed.crashed);
    EXPECT_EQ(killed.values("shown"), std::vector<std::string>{"r1"});
    send(alice, "bob", "r2");

    ClientRun next = run_client("bob", {"login", "--run-ms", "1500"});
    EXPECT_EQ(next.values("shown"), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(next.values("undecryptable").empty());

    // Both were stored and acked this time: a further run shows nothing, and
    // its own text decrypts at alice's (its numbers are new).
    ClientRun last = run_client("bob", QStringList{"login", "--until-sent", "--run-ms", "20000"} +
                                           send_args("alice", {"back"}));
    EXPECT_EQ(last.exit_code, 0);
    EXPECT_TRUE(last.values("shown").empty());
    ASSERT_TRUE(wait_for_texts(a_in, 1));
    EXPECT_EQ(a_in.received_texts(), std::vector<std::string>{"back"});
    EXPECT_TRUE(a_in.undecryptable.empty());
}

// Killed right after a receive that it answered: the answer was stored (with
// the state the receive advanced) before it went out, so the next run sends
// it again as the same envelope and takes the redelivered text as a copy.
TEST_F(OutboxTest, ClientKilledRightAfterAnsweringAReceiveAnswersOnce) {
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    ASSERT_EQ(
        run_client("bob", QStringList{"signup", "--until-sent"} + send_args("alice", {"hi alice"}))
            .exit_code,
        0);
    ASSERT_TRUE(wait_for_texts(a_in, 1));

    bool asked = false;
    ClientRun killed =
        run_client("bob", {"login", "--echo", "--die-after-receive"}, [&](const ClientRun& run) {
            if (!asked && !run.values("ready").empty()) {
                asked = true;
                send(alice, "bob", "question");
            }
            return false;
        });
    EXPECT_TRUE(killed.crashed);
    EXPECT_EQ(killed.values("shown"), std::vector<std::string>{"question"});

    ClientRun next = run_client("bob", {"login", "--until-sent", "--run-ms", "20000"});
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_TRUE(next.values("shown").empty()); // a copy of what it stored
    ASSERT_TRUE(wait_for_texts(a_in, 2));
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(a_in.received_texts(), (std::vector<std::string>{"hi alice", "echo: question"}));
    EXPECT_TRUE(a_in.undecryptable.empty());
}

} // namespace
} // namespace vesparo::test
