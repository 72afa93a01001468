// A network that goes away and comes back, inside a namespace of the test's
// own (scripts/netns-loopback.sh): the session notices the silence by its
// keepalive, keeps trying, and signs in again once the network is back.
#include <iostream>

#include "e2e_support.h"
#include "netns_support.h"

namespace vesparo::test {
namespace {

bool is_connected(const GuiSession& s) {
    return s.link_status().state == LinkState::Connected;
}

TEST_F(E2eTest, LinkComesBackWhenTheNetworkDoes) {
    if (!in_own_namespace()) {
        GTEST_SKIP() << "needs a network namespace of its own (run through netns-loopback.sh)";
    }
    link_timings.ping_interval = 300ms;
    link_timings.pong_timeout = 700ms;
    link_timings.open_timeout = 1s; // a try into the void times out
    reconnect_first_delay = 300ms;
    reconnect_max_delay = 1s;
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    std::vector<LinkStatus> seen;
    alice.on_link_state = [&seen](const LinkStatus& s) { seen.push_back(s); };

    set_loopback(false);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_until([&] { return alice.link_status().state != LinkState::Connected; }, 10s));
    std::cout << "the cut was noticed after " << clock.elapsed()
              << " ms: " << alice.link_status().reason << std::endl;
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen.front().reason.find("keepalive ping"), std::string::npos) << seen.front().reason;
    // Tries while the network is down fail, and the session keeps trying.
    ASSERT_TRUE(wait_until(
        [&] {
            return std::count_if(seen.begin(), seen.end(), [](const LinkStatus& s) {
                       return s.state == LinkState::Connecting;
                   }) >= 2;
        },
        10s));
    EXPECT_FALSE(is_connected(alice));
    std::cout << "a try while the network was down: " << alice.link_status().reason << std::endl;

    set_loopback(true);
    clock.restart();
    ASSERT_TRUE(wait_until([&] { return is_connected(alice) && is_connected(bob); }, 15s));
    std::cout << "signed in again " << clock.elapsed() << " ms after the network came back"
              << std::endl;
    send(alice, "bob", "through the mended network");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    EXPECT_EQ(b_in.received_texts(), std::vector<std::string>{"through the mended network"});
}

} // namespace
} // namespace vesparo::test
