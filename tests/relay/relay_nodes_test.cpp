// Several relay processes on one PostgreSQL database serve one user population:
// whatever a client does through one node reaches users connected to another.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "relay_harness.h"
#include "relay_limits.h"

namespace vesparo::test {
namespace {

// Runs two relay processes against one database and checks that clients connected to different
// processes see each other's messages, presence, call signals, group changes and quotas. SetUp
// skips on any backend but PostgreSQL and otherwise starts both nodes, so test bodies use node_a
// and node_b without checking them. new_user registers an identity through a chosen node, and
// returning logs it in later through either node, which works because accounts live in the shared
// database. The tests act through one node and read the effect on a client of the other, or spread
// requests over both and count the sum.
class RelayNodes : public ::testing::Test {
protected:
    // Declared before the nodes, so destroyed after them: the RelayProcess objects are gone before
    // their directory is removed.
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> node_a, node_b;
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and GoogleTest then leaves out the test body, so no test
        // ever meets the null node pointers.
        if (test_backend() != TestBackend::Postgres)
            GTEST_SKIP() << "several nodes share a PostgreSQL database only";
        start_nodes();
    }
    // Two nodes on one database (the same path names the same database), started afresh.
    void start_nodes(const QStringList& extra = {}) {
        // Both old nodes go before either new one starts. A test that calls this again with other
        // options therefore never has a node with the earlier limits running beside a new one.
        node_a.reset();
        node_b.reset();
        // Tests here send in bursts, such as 20 envelopes without a pause, and the high rate keeps
        // the request limit out of their way. A test's own options are appended after it.
        const QStringList args = QStringList{"--max-requests-per-second", "1000"} + extra;
        node_a = std::make_unique<RelayProcess>(dir.path() + "/relay.db", args);
        node_b = std::make_unique<RelayProcess>(dir.path() + "/relay.db", args);
    }
    static std::unique_ptr<TestClient> new_user(const RelayProcess& node, const std::string& id,
                                                const TestIdentity& keys) {
        auto c = std::make_unique<TestClient>(node);
        // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
        // void.
        EXPECT_TRUE(c->connected());
        c->hello_register(id, keys);
        return c;
    }
    // The ID must already be registered with these keys, through either node.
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
    // bob registers and disconnects at once, so alice adds a contact who exists but is offline.
    new_user(*node_b, "bob", b).reset();
    alice->send(ojson{{"type", "add_contact"}, {"contact_id", "bob"}});
    alice->expect("contact_added");
    // The relay notices the end of bob's connection in its own time, so alice asks again until the
    // list shows him offline. A missing reply counts as "not yet".
    ASSERT_TRUE(spin_until([&] {
        alice->send(ojson{{"type", "list_contacts"}});
        auto list = alice->next_of("contacts_list");
        return list && (*list)["contacts"][0]["online"] == false;
    }));
    // Frames about bob's first, short connection may still be arriving. Reading them off here
    // makes the presence_online below belong to his second login.
    alice->drain(100);

    auto bob = returning(*node_b, "bob", b);
    EXPECT_EQ(alice->expect("presence_online"),
              (ojson{{"type", "presence_online"}, {"user_id", "bob"}}));
    alice->send(ojson{{"type", "list_contacts"}});
    // Node A answers this although bob is connected to node B, so the list cannot rest on a node's
    // own connections alone.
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
    // The offer arrives exactly as sent, including the escaped quotes and line breaks inside its
    // payload string.
    EXPECT_EQ(bob->expect("rtc_offer"), offer);

    bob.reset();
    EXPECT_EQ(alice->expect("presence_offline"),
              (ojson{{"type", "presence_offline"}, {"user_id", "bob"}}));
    // A call signal is not queued like an envelope: with bob gone the same offer is refused.
    // Waiting for presence_offline first matters, since before it node A may still count him as
    // online.
    alice->send(offer);
    EXPECT_EQ(alice->expect("error")["reason"], "user is not online");
}

// `frame` with `filler` grown so that the frame is exactly `bytes` long as sent.
ojson grown_to(ojson frame, const std::function<std::string&(ojson&)>& filler, size_t bytes) {
    // The letter A needs no JSON escaping, so each one adds exactly one byte: a frame of 300 bytes
    // grown to 1000 gets 700 of them. `bytes` must not be below `base`, as the subtraction is
    // unsigned.
    const size_t base = frame.dump().size();
    // filler returns a reference into `frame` itself, so the append changes the frame in place.
    filler(frame) += std::string(bytes - base, 'A');
    EXPECT_EQ(frame.dump().size(), bytes);
    return frame;
}

// NOTIFY payloads stop near 8 KB; frames of any size the relay accepts still cross.
TEST_F(RelayNodes, LargestEnvelopeAndCallSignalCrossNodes) {
    constexpr size_t LARGEST = DEFAULT_MAX_FRAME_BYTES;
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user(*node_a, "alice", a);
    auto bob = new_user(*node_b, "bob", b);
    // Makes sure nothing else is waiting for bob, so the next frame he reads is the large
    // envelope.
    ASSERT_TRUE(bob->sync().empty());

    // The limit is met by the whole frame, not the ciphertext alone, so the ciphertext grows only
    // by what the other fields leave.
    const ojson send = grown_to(
        ojson{{"type", "send_message"}, {"envelope", make_envelope("alice", "bob", "")}},
        [](ojson& f) -> std::string& {
            return f["envelope"]["ciphertext"].get_ref<std::string&>();
        },
        LARGEST);
    alice->send(send);
    EXPECT_EQ(alice->expect("sent"), sent_reply(send["envelope"]["envelope_id"]));
    // "incoming_message" is four characters longer than "send_message", so the delivered frame is
    // slightly longer than the largest one a client may send. It must still cross.
    EXPECT_EQ(bob->expect("incoming_message")["envelope"], send["envelope"]);

    ojson offer = grown_to(
        ojson{{"type", "rtc_offer"},
              {"to_user", "bob"},
              {"from_user", "alice"},
              {"payload", "v=0\r\n"}},
        [](ojson& f) -> std::string& { return f["payload"].get_ref<std::string&>(); }, LARGEST);
    alice->send(offer);
    EXPECT_EQ(bob->expect("rtc_offer"), offer);
    // A frame just over the payload limit, and one under it, take the two paths.
    for (size_t bytes : {MAX_NODE_NOTIFY_BYTES - 200, MAX_NODE_NOTIFY_BYTES + 1}) {
        const ojson answer = grown_to(
            ojson{{"type", "rtc_answer"},
                  {"to_user", "bob"},
                  {"from_user", "alice"},
                  {"payload", ""}},
            [](ojson& f) -> std::string& { return f["payload"].get_ref<std::string&>(); }, bytes);
        alice->send(answer);
        EXPECT_EQ(bob->expect("rtc_answer"), answer) << bytes << " bytes";
    }
}

TEST_F(RelayNodes, EachOneTimePrekeyIsHandedOutOnceThroughBothNodes) {
    constexpr int PREKEYS = 30;
    constexpr int REQUESTERS = 20;
    TestIdentity b = TestIdentity::make(PREKEYS);
    new_user(*node_a, "bob", b).reset();
    std::vector<std::unique_ptr<TestClient>> clients;
    // Odd numbers connect to node A and even ones to node B, ten each. The requesters upload no
    // one-time prekeys, since nobody fetches their bundles.
    for (int i = 0; i < REQUESTERS; ++i)
        clients.push_back(
            new_user(i % 2 ? *node_a : *node_b, "req" + std::to_string(i), TestIdentity::make(0)));
    const PrekeyHandout got = fetch_bundles_at_once(clients, "bob");
    // Comparing multisets catches a prekey handed out twice as well as one that was lost; a plain
    // set would hide the duplicate.
    EXPECT_EQ(got.handed_out,
              std::multiset<std::string>(b.one_time_pubs.begin(), b.one_time_pubs.end()));
    // Each requester accounts for two fetches: 40 in all against 30 prekeys, so 10 bundles come
    // without one.
    EXPECT_EQ(got.without, 2 * REQUESTERS - PREKEYS);
}

// A client spreading its requests over both nodes gets no more than through one.
TEST_F(RelayNodes, BundleFetchAndRegistrationLimitsCountAcrossNodes) {
    constexpr int MAX_FETCHES = 4;
    constexpr int MAX_REGISTRATIONS = 5;
    // Replaces the nodes from SetUp with ones that have low limits, before any user is registered.
    start_nodes({"--max-bundle-fetches", QString::number(MAX_FETCHES),
                 "--max-registrations-per-address", QString::number(MAX_REGISTRATIONS)});
    // bob gets eight one-time prekeys, twice the fetch limit, so running out of them cannot be
    // what ends the successful fetches.
    TestIdentity a = TestIdentity::make(0), b = TestIdentity::make(2 * MAX_FETCHES);
    new_user(*node_b, "bob", b).reset();
    // One alice with a connection on each node. Braced initialisers run left to right, so she is
    // registered through A before she logs in through B.
    std::unique_ptr<TestClient> alice[] = {new_user(*node_a, "alice", a),
                                           returning(*node_b, "alice", a)};
    // The fetches alternate between the nodes. Each node serves two, then i = 4 is refused on A
    // and i = 5 on B, though neither node has reached four by itself.
    for (int i = 0; i < MAX_FETCHES + 2; ++i) {
        TestClient& via = *alice[i % 2];
        via.send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
        // A missing reply becomes an empty object, which fails the comparison below instead of
        // dereferencing an empty optional.
        ojson reply = via.next().value_or(ojson{});
        // Prekeys come out in the order bob uploaded them, even though consecutive fetches go
        // through different nodes.
        if (i < MAX_FETCHES)
            EXPECT_EQ(reply["bundle"]["one_time_prekey"], b.one_time_pubs[i]) << "fetch " << i;
        else
            EXPECT_EQ(reply["reason"],
                      "too many prekey bundle requests for this user; try again later")
                << "fetch " << i;
    }
    // bob and alice spent two registrations of 127.0.0.1; the rest go through either node.
    for (int i = 2; i < MAX_REGISTRATIONS + 2; ++i) {
        const std::string id = "user" + std::to_string(i);
        TestClient c(i % 2 ? *node_a : *node_b);
        c.send(ojson{{"type", "hello"}, {"user_id", id}});
        c.send(TestIdentity::make(1).register_msg(id));
        // Refused clients get this answer too: the limit applies to the registration, not to the
        // hello before it.
        EXPECT_EQ(c.expect("not_registered")["type"], "not_registered");
        ojson reply = c.next().value_or(ojson{});
        if (i < MAX_REGISTRATIONS)
            EXPECT_EQ(reply["type"], "registered") << id;
        else
            EXPECT_EQ(reply["reason"], "too many registrations from this address; try again later")
                << id;
    }
}

TEST_F(RelayNodes, GroupJoinsAndLeavesReachMembersOnTheOtherNode) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user(*node_a, "alice", a);
    auto bob = new_user(*node_b, "bob", b);
    alice->send(ojson{{"type", "create_group"}, {"name", "hikers"}});
    // The ID and the invite token come from node A's answer and are used on node B, which has to
    // find the group in the shared database.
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
    // bob is registered but offline, so the envelopes alice sends have to wait in his queue.
    new_user(*node_b, "bob", b).reset();
    std::vector<ojson> sent;
    size_t accepted = 0; // sent[0, accepted) were followed by a reply
    {
        auto alice = new_user(*node_a, "alice", a);
        // Six rounds of 20: five are confirmed and the sixth is cut off by the kill. That leaves
        // accepted at 100 and sent at 120, so bob must receive between 100 and 120 envelopes.
        for (int batch = 0; batch <= CONFIRMED_BATCHES; ++batch) {
            std::vector<ojson> this_batch;
            for (int i = 0; i < BATCH; ++i) {
                sent.push_back(make_envelope("alice", "bob", "msg " + std::to_string(sent.size())));
                this_batch.push_back(sent.back());
                alice->send(ojson{{"type", "send_message"}, {"envelope", sent.back()}});
            }
            if (batch == CONFIRMED_BATCHES)
                break; // the last batch is still on its way when the node dies
            // `accepted` moves only after every envelope of the batch has its "sent" reply, so it
            // never counts one the relay had not confirmed.
            ASSERT_EQ(alice->sync(), sent_replies(this_batch));
            accepted = sent.size();
        }
        // The node is killed while alice is still connected, so no orderly disconnect comes before
        // it.
        node_a->kill9();
    }
    auto bob = returning(*node_b, "bob", b);
    std::vector<ojson> got;
    for (auto& m : bob->sync())
        if (m["type"] == "incoming_message")
            got.push_back(m["envelope"]);
    ASSERT_GE(got.size(), accepted);
    ASSERT_LE(got.size(), sent.size());
    // What bob got must be a prefix of what alice sent: the unconfirmed batch may break off
    // anywhere, but without gaps, repeats or reordering.
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], sent[i]) << "envelope " << i;
    // Acked once, gone for good on either node.
    for (const auto& e : got)
        bob->send(ojson{{"type", "ack"}, {"envelope_id", e["envelope_id"]}});
    // Empty means both that acks are not answered and that nothing is delivered a second time.
    EXPECT_TRUE(bob->sync().empty());
    bob.reset();
    // Node A was down while bob acknowledged through node B, so after its restart it has to learn
    // of the acks from the database.
    node_a->restart();
    EXPECT_TRUE(returning(*node_a, "bob", b)->sync().empty());
}

} // namespace
} // namespace vesparo::test
