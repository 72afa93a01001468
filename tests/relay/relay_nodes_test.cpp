// Several relay processes on one PostgreSQL database serve one user population:
// whatever a client does through one node reaches users connected to another.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

class RelayNodes : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> node_a, node_b;
    void SetUp() override {
        if (test_backend() != TestBackend::Postgres)
            GTEST_SKIP() << "several nodes share a PostgreSQL database only";
        // The same path names the same database for both nodes.
        const QStringList extra{"--max-requests-per-second", "1000"};
        node_a = std::make_unique<RelayProcess>(dir.path() + "/relay.db", extra);
        node_b = std::make_unique<RelayProcess>(dir.path() + "/relay.db", extra);
    }
    static std::unique_ptr<TestClient> new_user(const RelayProcess& node, const std::string& id,
                                                const TestIdentity& keys) {
        auto c = std::make_unique<TestClient>(node);
        EXPECT_TRUE(c->connected());
        c->hello_register(id, keys);
        return c;
    }
    static std::unique_ptr<TestClient> returning(const RelayProcess& node, const std::string& id,
                                                 const TestIdentity& keys) {
        auto c = std::make_unique<TestClient>(node);
        EXPECT_TRUE(c->connected());
        c->hello_auth(id, keys);
        return c;
    }
};

TEST_F(RelayNodes, TextsPresenceAndCallSignalsCrossNodes) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user(*node_a, "alice", a);
    new_user(*node_b, "bob", b).reset();
    alice->send(ojson{{"type", "add_contact"}, {"contact_id", "bob"}});
    alice->expect("contact_added");
    ASSERT_TRUE(spin_until([&] {
        alice->send(ojson{{"type", "list_contacts"}});
        auto list = alice->next_of("contacts_list");
        return list && (*list)["contacts"][0]["online"] == false;
    }));
    alice->drain(100);

    auto bob = returning(*node_b, "bob", b);
    EXPECT_EQ(alice->expect("presence_online"),
              (ojson{{"type", "presence_online"}, {"user_id", "bob"}}));
    alice->send(ojson{{"type", "list_contacts"}});
    EXPECT_EQ(alice->expect("contacts_list")["contacts"][0]["online"], true);

    // Live both ways, no reconnect needed.
    ojson to_bob = make_envelope("alice", "bob", "over node A");
    alice->send(ojson{{"type", "send_message"}, {"envelope", to_bob}});
    EXPECT_EQ(alice->expect("sent"), sent_reply(to_bob["envelope_id"]));
    EXPECT_EQ(bob->expect("incoming_message")["envelope"], to_bob);
    ojson to_alice = make_envelope("bob", "alice", "over node B");
    bob->send(ojson{{"type", "send_message"}, {"envelope", to_alice}});
    EXPECT_EQ(bob->expect("sent"), sent_reply(to_alice["envelope_id"]));
    EXPECT_EQ(alice->expect("incoming_message")["envelope"], to_alice);

    ojson offer{{"type", "rtc_offer"},
                {"to_user", "bob"},
                {"from_user", "alice"},
                {"payload", R"({"sdp":"v=0\r\n","type":"offer"})"}};
    alice->send(offer);
    EXPECT_EQ(bob->expect("rtc_offer"), offer);

    bob.reset();
    EXPECT_EQ(alice->expect("presence_offline"),
              (ojson{{"type", "presence_offline"}, {"user_id", "bob"}}));
    alice->send(offer);
    EXPECT_EQ(alice->expect("error")["reason"], "user is not online");
}

TEST_F(RelayNodes, EachOneTimePrekeyIsHandedOutOnceThroughBothNodes) {
    constexpr int PREKEYS = 30;
    constexpr int REQUESTERS = 20;
    TestIdentity b = TestIdentity::make(PREKEYS);
    new_user(*node_a, "bob", b).reset();
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < REQUESTERS; ++i)
        clients.push_back(
            new_user(i % 2 ? *node_a : *node_b, "req" + std::to_string(i), TestIdentity::make(0)));
    const PrekeyHandout got = fetch_bundles_at_once(clients, "bob");
    EXPECT_EQ(got.handed_out,
              std::multiset<std::string>(b.one_time_pubs.begin(), b.one_time_pubs.end()));
    EXPECT_EQ(got.without, 2 * REQUESTERS - PREKEYS);
}

TEST_F(RelayNodes, GroupJoinsAndLeavesReachMembersOnTheOtherNode) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user(*node_a, "alice", a);
    auto bob = new_user(*node_b, "bob", b);
    alice->send(ojson{{"type", "create_group"}, {"name", "hikers"}});
    ojson g = alice->expect("group_created")["group"];
    bob->send(ojson{{"type", "join_group"}, {"invite_token", g["invite_token"]}});
    bob->expect("group_joined");
    EXPECT_EQ(alice->expect("group_member_joined"),
              (ojson{{"type", "group_member_joined"}, {"group_id", g["id"]}, {"user_id", "bob"}}));
    bob->send(ojson{{"type", "leave_group"}, {"group_id", g["id"]}});
    bob->expect("group_left");
    EXPECT_EQ(alice->expect("group_member_left"),
              (ojson{{"type", "group_member_left"}, {"group_id", g["id"]}, {"user_id", "bob"}}));
}

TEST_F(RelayNodes, WhatANodeAcceptedBeforeKill9IsDeliveredOnceByTheOther) {
    constexpr int CONFIRMED_BATCHES = 5;
    constexpr int BATCH = 20;
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    new_user(*node_b, "bob", b).reset();
    std::vector<ojson> sent;
    size_t accepted = 0; // sent[0, accepted) were followed by a reply
    {
        auto alice = new_user(*node_a, "alice", a);
        for (int batch = 0; batch <= CONFIRMED_BATCHES; ++batch) {
            std::vector<ojson> this_batch;
            for (int i = 0; i < BATCH; ++i) {
                sent.push_back(make_envelope("alice", "bob", "msg " + std::to_string(sent.size())));
                this_batch.push_back(sent.back());
                alice->send(ojson{{"type", "send_message"}, {"envelope", sent.back()}});
            }
            if (batch == CONFIRMED_BATCHES)
                break; // the last batch is still on its way when the node dies
            ASSERT_EQ(alice->sync(), sent_replies(this_batch));
            accepted = sent.size();
        }
        node_a->kill9();
    }
    auto bob = returning(*node_b, "bob", b);
    std::vector<ojson> got;
    for (auto& m : bob->sync())
        if (m["type"] == "incoming_message")
            got.push_back(m["envelope"]);
    ASSERT_GE(got.size(), accepted);
    ASSERT_LE(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], sent[i]) << "envelope " << i;
    // Acked once, gone for good on either node.
    for (const auto& e : got)
        bob->send(ojson{{"type", "ack"}, {"envelope_id", e["envelope_id"]}});
    EXPECT_TRUE(bob->sync().empty());
    bob.reset();
    node_a->restart();
    EXPECT_TRUE(returning(*node_a, "bob", b)->sync().empty());
}

} // namespace
} // namespace vesparo::test
