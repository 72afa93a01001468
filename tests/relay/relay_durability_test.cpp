// kill -9 while envelopes are in flight: every envelope the sender saw accepted is
// delivered after the restart, and none comes back once acked.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

std::vector<ojson> incoming(TestClient& c) {
    std::vector<ojson> envs;
    for (auto& m : c.sync())
        if (m["type"] == "incoming_message")
            envs.push_back(m["envelope"]);
    return envs;
}

TEST(RelayDurability, AcceptedEnvelopesSurviveKill9AndAckedOnesStayGone) {
    constexpr int CONFIRMED_BATCHES = 5;
    constexpr int BATCH = 20;
    QTemporaryDir dir;
    RelayProcess relay(dir.path() + "/relay.db", {"--max-requests-per-second", "1000"});
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    TestClient(relay).hello_register("bob", b);
    std::vector<ojson> sent;
    size_t accepted = 0; // sent[0, accepted) were followed by a reply
    {
        TestClient alice(relay);
        alice.hello_register("alice", a);
        for (int batch = 0; batch <= CONFIRMED_BATCHES; ++batch) {
            std::vector<ojson> this_batch;
            for (int i = 0; i < BATCH; ++i) {
                sent.push_back(make_envelope("alice", "bob", "msg " + std::to_string(sent.size())));
                this_batch.push_back(sent.back());
                alice.send(ojson{{"type", "send_message"}, {"envelope", sent.back()}});
            }
            if (batch == CONFIRMED_BATCHES)
                break; // the last batch is still on its way when the relay dies
            ASSERT_EQ(alice.sync(), sent_replies(this_batch));
            accepted = sent.size();
        }
        relay.kill9();
    }
    relay.restart();

    std::vector<ojson> got;
    {
        TestClient bob(relay);
        bob.hello_auth("bob", b);
        got = incoming(bob);
    }
    // Every accepted envelope is there, unchanged, in order; the in-flight ones are a
    // prefix of the last batch at most, and nothing is duplicated.
    ASSERT_GE(got.size(), accepted);
    ASSERT_LE(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], sent[i]) << "envelope " << i;

    // bob acks every other one; after another kill -9 only the rest come back.
    std::set<std::string> acked;
    {
        TestClient bob(relay);
        bob.hello_auth("bob", b);
        auto again = incoming(bob);
        ASSERT_EQ(again, got);
        for (size_t i = 0; i < got.size(); i += 2) {
            bob.send(ojson{{"type", "ack"}, {"envelope_id", got[i]["envelope_id"]}});
            acked.insert(got[i]["envelope_id"]);
        }
        EXPECT_TRUE(bob.sync().empty()); // the acks are committed
        relay.kill9();
    }
    relay.restart();
    std::vector<ojson> expected;
    for (const auto& e : got)
        if (!acked.count(e["envelope_id"]))
            expected.push_back(e);
    for (int round = 0; round < 2; ++round) {
        TestClient bob(relay);
        bob.hello_auth("bob", b);
        EXPECT_EQ(incoming(bob), expected) << "round " << round;
    }
}

} // namespace
} // namespace vesparo::test
