// vesparo-cli across a network that goes away and comes back, inside a
// namespace of the test's own (scripts/netns-loopback.sh): "listen" reports
// the loss and the return, and a text sent during the cut arrives once.
#include <iostream>

#include "cli_relay_fixture.h"
#include "netns_support.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

class CliNetworkCutTest : public CliRelayTest {
protected:
    // Short keepalive and reconnect waits, so that a cut is noticed quickly.
    QProcess& start(const std::string& user, const char* mode, const QStringList& command) {
        const CliPlace place{
            home, relay_->url(), relay_->ca_file(), {{"VESPARO_TEST_LINK_MS", "500"}}};
        running_.push_back(start_cli(place, user, mode, command));
        return *running_.back();
    }
};

TEST_F(CliNetworkCutTest, ListenReportsTheCutAndATextSentMeanwhileArrivesOnce) {
    if (!in_own_namespace()) {
        GTEST_SKIP() << "needs a network namespace of its own (run through netns-loopback.sh)";
    }
    QProcess& alice = start("alice", "--signup", {"listen", "--timeout", "120"});
    std::string log;
    ASSERT_TRUE(wait_for_log(alice, log, "listening as alice")) << log;
    ASSERT_EQ(finish_cli(start("bob", "--signup", {"listen", "--timeout", "0.1"})).exit_code, 0);

    set_loopback(false);
    QElapsedTimer clock;
    clock.start();
    std::string out;
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return is_link(l, "reconnecting"); }))
        << out;
    std::cout << "listen reported the cut after " << clock.elapsed() << " ms" << std::endl;
    QProcess& bob =
        start("bob", "--login", {"send", "alice", "sent during the cut", "--timeout", "60"});
    std::string bob_log;
    ASSERT_TRUE(wait_for_log(bob, bob_log, "the text waits in the outbox")) << bob_log;

    set_loopback(true);
    clock.restart();
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return is_link(l, "connected"); }))
        << out;
    std::cout << "listen connected again " << clock.elapsed() << " ms after the network came back"
              << std::endl;
    const CliResult sent = finish_cli(bob);
    EXPECT_EQ(sent.exit_code, 0) << bob_log << sent.err;
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) { return l.contains("text"); })) << out;
    // A later text comes after it, and nothing of the cut comes again.
    const CliResult later = finish_cli(start("bob", "--login", {"send", "alice", "later"}));
    ASSERT_EQ(later.exit_code, 0) << later.err;
    ASSERT_TRUE(read_until(alice, out, [](const Json& l) {
        return l.value("text", "") == "later";
    })) << out;
    EXPECT_EQ(received_texts(out), (std::vector<std::string>{"sent during the cut", "later"}));
    const std::vector<std::string> states = link_states(out);
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front(), "reconnecting");
    EXPECT_EQ(states.back(), "connected");
    EXPECT_EQ(std::count(states.begin(), states.end(), "offline"), 0);

    alice.terminate();
    EXPECT_EQ(finish_cli(alice).exit_code, 0);
}

} // namespace
} // namespace vesparo::test
