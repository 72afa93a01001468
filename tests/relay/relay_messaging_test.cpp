// What clients rely on: delivery, redelivery, bundles, calls, contacts, presence, groups.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

// Every test gets a relay with default options and an empty database of its own. The directory is
// declared first and so outlives the relay object that uses it.
class RelayMessaging : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    void SetUp() override { relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db"); }

    // Uses EXPECT because gtest's ASSERT macros need a function that returns void. The client
    // comes back signed in, and resetting the pointer takes the user offline.
    std::unique_ptr<TestClient> new_user(const std::string& user_id, const TestIdentity& id) {
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        c->hello_register(user_id, id);
        return c;
    }
    // For a user registered earlier in the test: it proves the identity by the challenge instead
    // of registering, so `id` must be the one used then.
    std::unique_ptr<TestClient> returning(const std::string& user_id, const TestIdentity& id) {
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        c->hello_auth(user_id, id);
        return c;
    }
};

TEST_F(RelayMessaging, DeliversAtOnceWithEveryFieldUnchanged) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user("alice", a);
    auto bob = new_user("bob", b);
    ojson env = make_envelope("alice", "bob", "hi");
    // The header is a string that happens to contain JSON. In the raw literal the escaped letter
    // stays six plain characters, so a relay that parsed and rewrote the header would change it
    // and fail the comparison.
    env["header"] = R"({"ratchet_header":{"dh_pub":"AAAA","n":3},"x3dh_init":{"k":"\u00e9"}})";
    env["is_prekey_message"] = true;
    alice->send(ojson{{"type", "send_message"}, {"envelope", env}});
    ojson in = bob->expect("incoming_message");
    EXPECT_EQ(in["envelope"], env);
    EXPECT_EQ(in["envelope"].dump(), env.dump()); // same keys in the same order
    // The sender hears that it is stored, and nothing else.
    EXPECT_EQ(alice->sync(), std::vector<ojson>{sent_reply(env["envelope_id"])});

    // One line per connection event; never keys or envelope contents.
    spin_for(100);
    const std::string log = relay->output();
    EXPECT_NE(log.find("hello as bob"), std::string::npos) << log;
    EXPECT_NE(log.find("registered alice"), std::string::npos) << log;
    // The whole ciphertext, two public keys and the envelope ID are each searched for in the log.
    // The keys are public, but they still have no place there.
    for (const std::string& secret : {env["ciphertext"].get<std::string>(), b64(a.ed_pub),
                                      b64(b.spk_pub), env["envelope_id"].get<std::string>()})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(RelayMessaging, QueuesForOfflineRecipientAndRedeliversUntilAcked) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user("alice", a);
    // Resetting the client closes the connection, so the envelopes sent below have to be queued.
    new_user("bob", b).reset(); // bob registers, then goes offline
    std::vector<ojson> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(make_envelope("alice", "bob", "m" + std::to_string(i)));
        alice->send(ojson{{"type", "send_message"}, {"envelope", sent.back()}});
    }
    // The replies confirm that all five are stored before bob comes back. Without this wait, he
    // could sign in too early and find only some of them.
    ASSERT_EQ(alice->sync(), sent_replies(sent));

    // Reads what has arrived and keeps only the envelopes, in order, so they can be compared with
    // `sent` directly.
    auto received_envelopes = [](TestClient& c) {
        std::vector<ojson> envs;
        for (auto& m : c.sync())
            if (m["type"] == "incoming_message")
                envs.push_back(m["envelope"]);
        return envs;
    };
    // Every reconnect gets everything not yet acked, in sending order.
    for (int round = 0; round < 2; ++round) {
        // Neither of these rounds acks anything, so the second must bring the same five as the
        // first: being sent once doesn't remove an envelope from the queue.
        auto bob = returning("bob", b);
        EXPECT_EQ(received_envelopes(*bob), sent) << "round " << round;
    }
    {
        auto bob = returning("bob", b);
        ASSERT_EQ(received_envelopes(*bob).size(), 5u);
        // The first and third are acked, with a gap between them. This tells an ack for one
        // envelope apart from one that would also clear everything before it.
        bob->send(ojson{{"type", "ack"}, {"envelope_id", sent[0]["envelope_id"]}});
        bob->send(ojson{{"type", "ack"}, {"envelope_id", sent[2]["envelope_id"]}});
        // Acking again, or an unknown ID, is silent.
        bob->send(ojson{{"type", "ack"}, {"envelope_id", sent[0]["envelope_id"]}});
        bob->send(ojson{{"type", "ack"}, {"envelope_id", "00000000000000000000000000000000"}});
        EXPECT_TRUE(bob->sync().empty());
    }
    auto bob = returning("bob", b);
    // Exactly the three without an ack remain, still in sending order.
    EXPECT_EQ(received_envelopes(*bob), (std::vector<ojson>{sent[1], sent[3], sent[4]}));
}

TEST_F(RelayMessaging, RegistrationOutlivesConnectionAndRestart) {
    // Two one-time prekeys, so that the bundle below also shows which of them is handed out first.
    TestIdentity b = TestIdentity::make(2);
    std::string device;
    {
        auto bob = std::make_unique<TestClient>(*relay);
        device = bob->hello_register("bob", b);
    }
    EXPECT_EQ(device.size(), 32u);
    // Nothing kept only in the relay's memory survives this, so all that the bundle holds
    // afterwards must have come from the database.
    relay->restart();
    TestIdentity a = TestIdentity::make();
    auto alice = new_user("alice", a);
    alice->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    ojson bundle = alice->expect("prekey_bundle")["bundle"];
    EXPECT_EQ(bundle["user_id"], "bob");
    // The device ID was given out at registration and has to stay the same across the restart.
    EXPECT_EQ(bundle["device_id"], device);
    EXPECT_EQ(bundle["identity_pubkey"], b64(b.x_pub));
    EXPECT_EQ(bundle["identity_ed25519_pubkey"], b64(b.ed_pub));
    EXPECT_EQ(bundle["signed_prekey"], b64(b.spk_pub));
    EXPECT_EQ(bundle["signed_prekey_sig"], b64(b.spk_sig));
    // The keys go out in the order in which they were registered, starting with the first.
    EXPECT_EQ(bundle["one_time_prekey"], b.one_time_pubs[0]);

    // Only the presence of a reason is checked here, not its wording.
    alice->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "nobody"}});
    EXPECT_FALSE(alice->expect("error").value("reason", "").empty());
}

TEST_F(RelayMessaging, OneTimePrekeysGoToOneRequesterEachUnderConcurrentFetches) {
    // Fewer keys than requests, so the supply runs out while the fetches are still going on.
    constexpr int PREKEYS = 12;
    constexpr int REQUESTERS = 20;
    TestIdentity b = TestIdentity::make(PREKEYS);
    auto bob = new_user("bob", b);
    std::vector<std::unique_ptr<TestClient>> clients;
    // The requesters have no one-time prekeys of their own, so every such key seen in this test
    // belongs to bob.
    for (int i = 0; i < REQUESTERS; ++i)
        clients.push_back(new_user("req" + std::to_string(i), TestIdentity::make(0)));
    // The requests have to overlap. Fetched one after another, the bundles would not show whether
    // two clients can be given the same key.
    const PrekeyHandout got = fetch_bundles_at_once(clients, "bob");
    // A multiset keeps duplicates, so a key handed out twice makes the comparison fail. With a
    // plain set it would go unnoticed.
    EXPECT_EQ(got.handed_out,
              std::multiset<std::string>(b.one_time_pubs.begin(), b.one_time_pubs.end()));
    // The 20 clients make 40 fetches in all. 12 of them get a key, which leaves 28 bundles without
    // one.
    EXPECT_EQ(got.without, 2 * REQUESTERS - PREKEYS);

    // Re-registering the same keys does not bring the handed-out ones back...
    bob->send(b.register_msg("bob"));
    bob->expect("registered");
    clients[0]->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    // The bundle still arrives and only lacks this member, so running out of one-time prekeys
    // doesn't make a user unreachable.
    EXPECT_FALSE(clients[0]->expect("prekey_bundle")["bundle"].contains("one_time_prekey"));
    // ...while new ones join the supply.
    TestIdentity more = b;
    // The message now carries 13 keys, 12 of them already used. Only the added one may be handed
    // out, which the comparison below checks.
    more.one_time_pubs.push_back(TestIdentity::make(1).one_time_pubs[0]);
    bob->send(more.register_msg("bob"));
    bob->expect("registered");
    clients[1]->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    EXPECT_EQ(clients[1]->expect("prekey_bundle")["bundle"]["one_time_prekey"],
              more.one_time_pubs.back());
}

TEST_F(RelayMessaging, ForwardsCallSignalsUnchanged) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    auto alice = new_user("alice", a);
    auto bob = new_user("bob", b);
    // All four kinds take the same path. The payload is a string with escapes and quotes of its
    // own, and the comparison of the whole frame shows that it is passed on as it is.
    for (const char* type : {"rtc_offer", "rtc_answer", "rtc_ice_candidate", "rtc_hangup"}) {
        ojson sig{{"type", type},
                  {"to_user", "bob"},
                  {"from_user", "alice"},
                  {"payload", R"({"sdp":"v=0\r\n","type":"offer"})"}};
        alice->send(sig);
        EXPECT_EQ(bob->expect(type), sig);
    }
    // No carol has registered in this test. A signal isn't queued like an envelope, so the caller
    // is told at once.
    alice->send(ojson{
        {"type", "rtc_offer"}, {"to_user", "carol"}, {"from_user", "alice"}, {"payload", "x"}});
    EXPECT_EQ(alice->expect("error")["reason"], "user is not online");
}

TEST_F(RelayMessaging, PresenceGoesToUsersWhoHaveTheUserAsContact) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make(), c = TestIdentity::make();
    auto alice = new_user("alice", a);
    auto carol = new_user("carol", c);
    // Bob must exist before alice can look at his state, but he has to be offline so that his
    // return can be seen as a change.
    new_user("bob", b).reset();
    alice->send(ojson{{"type", "add_contact"}, {"contact_id", "bob"}});
    ojson added = alice->expect("contact_added");
    EXPECT_EQ(added["contact"]["id"], "bob");
    // bob's first connection may still be closing on the relay's side.
    ASSERT_TRUE(spin_until([&] {
        // The list is requested anew on each try, since a reply only shows the state at the time
        // it was made. Checking `list` first covers a try that brings no reply.
        alice->send(ojson{{"type", "list_contacts"}});
        auto list = alice->next_of("contacts_list");
        return list && (*list)["contacts"][0]["online"] == false;
    }));
    // Clears what the wait may have left behind, such as a late notice that bob went offline, so
    // the next frame alice sees is about his return.
    alice->drain(100);

    auto bob = returning("bob", b);
    EXPECT_EQ(alice->expect("presence_online"),
              (ojson{{"type", "presence_online"}, {"user_id", "bob"}}));
    alice->send(ojson{{"type", "list_contacts"}});
    ojson list = alice->expect("contacts_list");
    ASSERT_EQ(list["contacts"].size(), 1u);
    EXPECT_EQ(list["contacts"][0]["id"], "bob");
    EXPECT_EQ(list["contacts"][0]["online"], true);

    bob.reset();
    EXPECT_EQ(alice->expect("presence_offline"),
              (ojson{{"type", "presence_offline"}, {"user_id", "bob"}}));
    // Checked after bob has both come and gone, so one empty sync covers both notices.
    EXPECT_TRUE(carol->sync().empty()); // carol does not have bob as a contact

    alice->send(ojson{{"type", "remove_contact"}, {"contact_id", "bob"}});
    // A successful removal has no reply. The sync also makes sure that the relay has dealt with it
    // before bob signs in.
    EXPECT_TRUE(alice->sync().empty());
    bob = returning("bob", b);
    // Waits until bob's sign-in is complete. Otherwise alice could be checked before a notice had
    // even been due.
    bob->sync();
    EXPECT_TRUE(alice->sync().empty()); // no presence after removal
}

TEST_F(RelayMessaging, SearchAndProfile) {
    TestIdentity a = TestIdentity::make();
    auto alice = new_user("alice", a);
    new_user("Bobby", TestIdentity::make()).reset();
    new_user("bobcat", TestIdentity::make()).reset();
    alice->send(ojson{{"type", "update_profile"}, {"bio", "hello there"}, {"avatar_id", "fox"}});
    // The query is in capitals while the IDs are in mixed and lower case, so the search has to
    // ignore case.
    alice->send(ojson{{"type", "search_users"}, {"query", "BOB"}});
    ojson res = alice->expect("search_results");
    ASSERT_EQ(res["results"].size(), 2u);
    EXPECT_EQ(res["results"][0]["id"], "Bobby");
    // This user never set an avatar, so the value comes from the relay.
    EXPECT_EQ(res["results"][0]["avatar_id"], "default");

    auto other = new_user("zed", TestIdentity::make());
    other->send(ojson{{"type", "search_users"}, {"query", "ali"}});
    ojson found = other->expect("search_results")["results"];
    ASSERT_EQ(found.size(), 1u);
    // Comparing the whole object also shows that a search result gives away nothing beyond these
    // three members.
    EXPECT_EQ(found[0], (ojson{{"id", "alice"}, {"avatar_id", "fox"}, {"bio", "hello there"}}));
}

// A fresh sign-in learns its own bio and avatar: search never returns the asker.
TEST_F(RelayMessaging, OwnProfileAfterSigningInAgain) {
    TestIdentity a = TestIdentity::make();
    auto alice = new_user("alice", a);
    alice->send(ojson{{"type", "get_profile"}});
    EXPECT_EQ(alice->expect("profile")["profile"],
              (ojson{{"id", "alice"}, {"avatar_id", "default"}, {"bio", ""}}));
    // Each update carries one member only. The second must leave the bio alone, which the profile
    // fetched after the new sign-in confirms.
    alice->send(ojson{{"type", "update_profile"}, {"bio", "caf\u00e9 \u2764\ufe0f"}});
    alice->send(ojson{{"type", "update_profile"}, {"avatar_id", "red_fox"}});
    // Waits until the relay has handled both updates, as the connection is dropped on the next
    // line.
    alice->sync();
    alice.reset();

    auto again = returning("alice", a);
    // Members it does not know are ignored, as with every request.
    again->send(ojson{{"type", "get_profile"}, {"user_id", "someone_else"}});
    EXPECT_EQ(
        again->expect("profile")["profile"],
        (ojson{{"id", "alice"}, {"avatar_id", "red_fox"}, {"bio", "caf\u00e9 \u2764\ufe0f"}}));

    // Before sign-in there is no own profile to give.
    TestClient stranger(*relay);
    ASSERT_TRUE(stranger.connected());
    stranger.send(ojson{{"type", "get_profile"}});
    // The reason is about the missing hello and not about a missing profile: the order of messages
    // is checked before the request itself.
    EXPECT_EQ(stranger.expect("error")["reason"], "the first message must be hello");
}

TEST_F(RelayMessaging, GroupsWithInviteTokens) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make(), c = TestIdentity::make();
    auto alice = new_user("alice", a);
    auto bob = new_user("bob", b);
    auto carol = new_user("carol", c);
    alice->send(ojson{{"type", "create_group"}, {"name", "hikers"}});
    ojson g = alice->expect("group_created")["group"];
    // A second group with the same owner, to show that neither the ID nor the token is shared
    // between groups.
    alice->send(ojson{{"type", "create_group"}, {"name", "cooks"}});
    ojson g2 = alice->expect("group_created")["group"];
    EXPECT_EQ(g["name"], "hikers");
    EXPECT_EQ(g["members"], ojson::array({"alice"}));
    const std::string token = g["invite_token"];
    EXPECT_EQ(token.size(), 32u); // 128 random bits
    EXPECT_NE(g["id"], g2["id"]);
    EXPECT_NE(g["invite_token"], g2["invite_token"]);

    bob->send(ojson{{"type", "join_group"}, {"invite_token", token}});
    ojson joined = bob->expect("group_joined");
    EXPECT_EQ(joined["group"]["id"], g["id"]);
    // Members are listed in the order in which they joined, with the founder first.
    EXPECT_EQ(joined["members"], ojson::array({"alice", "bob"}));
    EXPECT_EQ(alice->expect("group_member_joined"),
              (ojson{{"type", "group_member_joined"}, {"group_id", g["id"]}, {"user_id", "bob"}}));

    carol->send(ojson{{"type", "join_group"}, {"invite_token", token}});
    carol->expect("group_joined");
    // Both earlier members are told about carol, not just the one who created the group.
    EXPECT_EQ(alice->expect("group_member_joined")["user_id"], "carol");
    EXPECT_EQ(bob->expect("group_member_joined")["user_id"], "carol");

    // The token has the right length and form, so it is refused because no group has it and not
    // because of its shape.
    carol->send(
        ojson{{"type", "join_group"}, {"invite_token", "0123456789abcdef0123456789abcdef"}});
    EXPECT_EQ(carol->expect("error")["reason"], "unknown invite token");

    bob->send(ojson{{"type", "list_groups"}});
    ojson groups = bob->expect("groups_list")["groups"];
    // Bob joined only one of alice's two groups, and the other must not appear in his list.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["members"], ojson::array({"alice", "bob", "carol"}));
    alice->send(ojson{{"type", "list_groups"}});
    EXPECT_EQ(alice->expect("groups_list")["groups"].size(), 2u);
}

TEST_F(RelayMessaging, LeavingAGroupTellsTheMembersLeftBehind) {
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make(), c = TestIdentity::make();
    auto alice = new_user("alice", a);
    auto bob = new_user("bob", b);
    auto carol = new_user("carol", c);
    alice->send(ojson{{"type", "create_group"}, {"name", "hikers"}});
    ojson g = alice->expect("group_created")["group"];
    // Each joiner waits for the confirmation before the next one starts, which fixes the member
    // order as alice, bob, carol.
    for (TestClient* joiner : {bob.get(), carol.get()}) {
        joiner->send(ojson{{"type", "join_group"}, {"invite_token", g["invite_token"]}});
        joiner->expect("group_joined");
    }
    // Alice and bob still have notices about the others joining. They are read away here so that
    // the expectations below meet only what the leaving causes.
    alice->drain(200);
    bob->drain(200);

    // The ID as decimal text, as the envelope header carries it, names the same group.
    const std::string id_text = std::to_string(g["id"].get<int64_t>());
    // The request names the group as text, but the reply and the notices carry the ID as the
    // number it was created with.
    bob->send(ojson{{"type", "leave_group"}, {"group_id", id_text}});
    EXPECT_EQ(bob->expect("group_left"), (ojson{{"type", "group_left"}, {"group_id", g["id"]}}));
    const ojson left{{"type", "group_member_left"}, {"group_id", g["id"]}, {"user_id", "bob"}};
    EXPECT_EQ(alice->expect("group_member_left"), left);
    EXPECT_EQ(carol->expect("group_member_left"), left);

    alice->send(ojson{{"type", "list_groups"}});
    // Bob is gone from the middle of the list and the other two keep their order.
    EXPECT_EQ(alice->expect("groups_list")["groups"][0]["members"],
              ojson::array({"alice", "carol"}));
    bob->send(ojson{{"type", "list_groups"}});
    EXPECT_TRUE(bob->expect("groups_list")["groups"].empty());

    // Leaving again, or a group that is not there, is refused with the reason.
    const struct {
        ojson group_id;
        const char* reason;
    } refusals[] = {
        {g["id"], "not a member of this group"},
        {ojson(987654), "not a member of this group"},
        {ojson("12x"), "\"group_id\" must be a group ID"},
        {ojson(-1), "\"group_id\" must be a group ID"},
        {ojson("99999999999999999999"), "\"group_id\" must be 1 to 19 bytes long"},
        {ojson("9999999999999999999"), "\"group_id\" must be a group ID"},
        {ojson::array(), "\"group_id\" must be a string"},
    };
    for (const auto& r : refusals) {
        bob->send(ojson{{"type", "leave_group"}, {"group_id", r.group_id}});
        EXPECT_EQ(bob->expect("error")["reason"], r.reason) << r.group_id.dump();
    }
    // None of the refused requests may reach the members. The 300 ms bound the wait for a notice
    // that should not come.
    EXPECT_FALSE(alice->next_of("group_member_left", 300));

    // Joining again with the token is a new join, told to the members as before.
    bob->send(ojson{{"type", "join_group"}, {"invite_token", g["invite_token"]}});
    // Bob is now last, behind carol: his old place was given up when he left, and the token stays
    // valid for him.
    EXPECT_EQ(bob->expect("group_joined")["members"], ojson::array({"alice", "carol", "bob"}));
    EXPECT_EQ(alice->expect("group_member_joined")["user_id"], "bob");
}

} // namespace
} // namespace vesparo::test
