// Nobody acts as someone else: challenge, binding, forged senders, foreign acks.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

// Each test gets its own relay process and database, with alice and bob registered but offline.
// The identity m belongs to mallory, whom SetUp does not register; tests that need her as a real
// user do so themselves.
class RelayAuth : public ::testing::Test {
protected:
    // Declared before relay, so the relay object is destroyed before the folder holding its
    // database is removed.
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make(), m = TestIdentity::make();

    void SetUp() override {
        // The short timeout keeps the silence test quick, but it holds for every test here: a
        // connection left unauthenticated for 2 seconds is refused.
        relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db",
                                               QStringList{"--auth-timeout", "2"});
        TestClient(*relay).hello_register("alice", a);
        TestClient(*relay).hello_register("bob", b);
    }
    // Returns a connection on which no hello has been sent. EXPECT is used because ASSERT cannot
    // return from a function that has a result.
    std::unique_ptr<TestClient> client() {
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        return c;
    }
    std::unique_ptr<TestClient> returning(const std::string& user_id, const TestIdentity& id) {
        auto c = client();
        c->hello_auth(user_id, id);
        return c;
    }
    // bob's queue, read through an authenticated connection of bob's.
    std::vector<ojson> bobs_queue() {
        // No ack is sent, so looking at the queue does not empty it and a test can check it after
        // several attempts.
        auto bob = returning("bob", b);
        std::vector<ojson> envs;
        for (auto& msg : bob->sync())
            if (msg["type"] == "incoming_message")
                envs.push_back(msg["envelope"]);
        return envs;
    }
    // Empty until alice_sends_to_bob() runs, so a test that acks this ID has to call that first.
    std::string queued_id;
    // alice queues one envelope for bob (who is offline).
    void alice_sends_to_bob() {
        auto alice = returning("alice", a);
        ojson env = make_envelope("alice", "bob", "secret");
        queued_id = env["envelope_id"];
        alice->send(ojson{{"type", "send_message"}, {"envelope", env}});
        // Waiting for the reply ensures the relay has taken the envelope before the caller goes
        // on. Comparing the whole list also rules out an extra error.
        EXPECT_EQ(alice->sync(), std::vector<ojson>{sent_reply(queued_id)});
    }
    // A failed ASSERT leaves only this helper, so the calling test carries on after it.
    static void expect_refused_and_closed(TestClient& c) {
        auto err = c.next_of("error");
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ((*err)["reason"], "authentication failed");
        EXPECT_TRUE(c.wait_closed());
    }
};

// Both connections hold an open challenge for bob at the same time. c2 answers with a signature
// over c1's nonce and is refused; c1 then sends a signature over that same nonce and is accepted.
// So the signature was good, and only its use on the wrong connection made it fail.
TEST_F(RelayAuth, ChallengeIsFreshPerConnectionAndBoundToUser) {
    auto c1 = client();
    c1->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
    ojson ch1 = c1->expect("auth_challenge");
    auto c2 = client();
    c2->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
    ojson ch2 = c2->expect("auth_challenge");
    EXPECT_EQ(unb64(ch1["nonce"].get<std::string>()).size(), 32u);
    EXPECT_NE(ch1["nonce"], ch2["nonce"]);
    // A signature over the other connection's nonce is worthless here.
    c2->send(
        ojson{{"type", "auth_response"}, {"signature", b.sign_challenge(ch1["nonce"], "bob")}});
    expect_refused_and_closed(*c2);
    c1->send(
        ojson{{"type", "auth_response"}, {"signature", b.sign_challenge(ch1["nonce"], "bob")}});
    // An empty list means no error came back for the proof, and the request behind sync() was
    // answered, so the connection is authenticated.
    EXPECT_TRUE(c1->sync().empty());
}

TEST_F(RelayAuth, HelloAsAnotherUserIsRefused) {
    // mallory's own key, a signature for another user ID, garbage, a missing signature.
    struct Case {
        const char* name;
        // A function and not a fixed message, because each connection gets its own nonce and two
        // of the cases must sign it.
        std::function<ojson(const std::string& nonce)> response;
    };
    // The first two are real signatures over the right nonce with one thing wrong, the key or the
    // user ID; the others are not signatures at all. One identical reply is expected for all of
    // them, so the caller does not learn which part failed.
    const std::vector<Case> cases = {
        {"own key",
         [&](const std::string& n) {
             return ojson{{"type", "auth_response"}, {"signature", m.sign_challenge(n, "bob")}};
         }},
        {"other user id",
         [&](const std::string& n) {
             return ojson{{"type", "auth_response"}, {"signature", b.sign_challenge(n, "alice")}};
         }},
        {"garbage",
         [&](const std::string&) {
             return ojson{{"type", "auth_response"}, {"signature", "!!notbase64"}};
         }},
        {"missing",
         [&](const std::string&) {
             return ojson{{"type", "auth_response"}};
         }},
        {"number",
         [&](const std::string&) {
             return ojson{{"type", "auth_response"}, {"signature", 5}};
         }},
    };
    // Queued once for the whole table: each case tries to ack this envelope, and the count after
    // the loop shows that none of them removed it.
    alice_sends_to_bob();
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = client();
        c->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
        ojson ch = c->expect("auth_challenge");
        // Requests sent before the answer are held and never run for a failed proof.
        c->send(ojson{{"type", "list_contacts"}});
        c->send(ojson{{"type", "ack"}, {"envelope_id", queued_id}});
        c->send(tc.response(ch["nonce"]));
        auto rest = c->drain(500);
        // ASSERT guards rest[0] below. A size of 1 then means that neither the held list_contacts
        // nor the held ack was answered.
        ASSERT_FALSE(rest.empty());
        EXPECT_EQ(rest.size(), 1u);
        EXPECT_EQ(rest[0], (ojson{{"type", "error"}, {"reason", "authentication failed"}}));
        EXPECT_TRUE(c->wait_closed());
    }
    EXPECT_EQ(bobs_queue().size(), 1u); // nothing was acked or delivered to mallory
}

// Covers both silent states: a hello without an answer to the challenge, and a connection that
// sends nothing. The second is opened after the first has closed, so it runs into a timeout of its
// own.
TEST_F(RelayAuth, SilenceAfterChallengeTimesOut) {
    auto c = client();
    c->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
    c->expect("auth_challenge");
    expect_refused_and_closed(*c);
    auto silent = client(); // not even a hello
    expect_refused_and_closed(*silent);
}

// Three things wait for the proof: the queued envelope and two held requests. Afterwards the
// envelope comes first, then the replies in the order the requests were sent, which the names
// "one" and "two" make visible.
TEST_F(RelayAuth, HeldRequestsRunInOrderAfterTheProofAndNothingArrivesBefore) {
    alice_sends_to_bob();
    auto c = client();
    c->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
    c->send(ojson{{"type", "create_group"}, {"name", "one"}});
    c->send(ojson{{"type", "create_group"}, {"name", "two"}});
    ojson ch = c->expect("auth_challenge");
    // This wait has to stay well below the auth timeout from SetUp, or the timeout error would
    // arrive and the list would not be empty.
    EXPECT_TRUE(c->drain(300).empty()); // no queued envelope, no replies yet
    c->send(ojson{{"type", "auth_response"}, {"signature", b.sign_challenge(ch["nonce"], "bob")}});
    EXPECT_EQ(c->expect("incoming_message")["envelope"]["envelope_id"], queued_id);
    EXPECT_EQ(c->expect("group_created")["group"]["name"], "one");
    EXPECT_EQ(c->expect("group_created")["group"]["name"], "two");
}

TEST_F(RelayAuth, TooManyHeldRequestsCloseTheConnection) {
    auto c = client();
    c->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
    // 40 only has to exceed the number of requests the relay holds; the exact limit is not pinned
    // here. The separate reason text tells this close from a failed proof.
    for (int i = 0; i < 40; ++i)
        c->send(ojson{{"type", "list_groups"}});
    auto err = c->next_of("error");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ((*err)["reason"], "too many requests before authentication");
    EXPECT_TRUE(c->wait_closed());
}

// mallory is properly registered and authenticated, so the only thing wrong with her requests is
// the user they claim to come from. The second request is still answered, so a forged sender does
// not end the connection.
TEST_F(RelayAuth, ForgedSenderAndForgedCallerAreRefused) {
    auto mallory = client();
    mallory->hello_register("mallory", m);
    auto bob = returning("bob", b);
    // Clears whatever bob's login brought, so the last check sees only what mallory's requests
    // caused. bob stays online because a forged call offer would have to reach him live.
    bob->sync();
    mallory->send(
        ojson{{"type", "send_message"}, {"envelope", make_envelope("alice", "bob", "x")}});
    EXPECT_EQ(mallory->expect("error")["reason"], "\"sender_id\" must be the authenticated user");
    mallory->send(
        ojson{{"type", "rtc_offer"}, {"to_user", "bob"}, {"from_user", "alice"}, {"payload", "p"}});
    EXPECT_EQ(mallory->expect("error")["reason"], "\"from_user\" must be the authenticated user");
    EXPECT_TRUE(bob->sync().empty()); // bob got neither
}

// mallory knows the right envelope ID and is authenticated, so it is the recipient check alone
// that stops her.
TEST_F(RelayAuth, ForeignAckIsRefusedAndDeletesNothing) {
    alice_sends_to_bob();
    auto mallory = client();
    mallory->hello_register("mallory", m);
    mallory->send(ojson{{"type", "ack"}, {"envelope_id", queued_id}});
    EXPECT_EQ(mallory->expect("error")["reason"], "envelope is addressed to another user");
    // alice, the sender, may not delete it either.
    auto alice = returning("alice", a);
    alice->send(ojson{{"type", "ack"}, {"envelope_id", queued_id}});
    // If no error arrives, value_or supplies an empty JSON value whose "reason" is null, so the
    // comparison fails instead of the test reading an empty optional.
    EXPECT_EQ(alice->next_of("error").value_or(ojson{})["reason"],
              "envelope is addressed to another user");
    EXPECT_EQ(bobs_queue().size(), 1u);
}

// Walks through the ways to take over a user ID: registering without proof, registering with a
// proven session but other keys, registering a different ID, and racing for a free one. The order
// matters, since the bundle check in the middle confirms that the earlier attempts left bob's keys
// alone.
TEST_F(RelayAuth, RegisterBindsOnceAndOnlyTheSameIdentityMayRefresh) {
    // Unauthenticated register for a bound user with other keys: refused, never run.
    {
        auto c = client();
        c->send(ojson{{"type", "hello"}, {"user_id", "bob"}, {"is_anonymous", false}});
        // Sent before the challenge is answered, yet not held like other requests: the refusal
        // arrives while the proof is still open.
        c->send(m.register_msg("bob"));
        c->expect("auth_challenge");
        EXPECT_EQ(c->expect("error")["reason"], "user ID is taken");
        // 64 bytes is the length of an Ed25519 signature, so this is refused for its value and not
        // for its size. It also shows that the refused register did not count as a proof.
        c->send(ojson{{"type", "auth_response"}, {"signature", b64(Bytes(64, 7))}});
        expect_refused_and_closed(*c);
    }
    // Authenticated as bob, but with other identity keys.
    auto bob = returning("bob", b);
    // Holding bob's session is not enough to replace his identity keys, so a hijacked login cannot
    // turn into a lasting takeover.
    TestIdentity other = m;
    bob->send(other.register_msg("bob"));
    EXPECT_EQ(bob->next_of("error").value_or(ojson{})["reason"],
              "identity keys differ from the registered ones");
    // Registering another user ID than the hello named.
    bob->send(b.register_msg("alice"));
    EXPECT_EQ(bob->next_of("error").value_or(ojson{})["reason"],
              "\"user_id\" must be the user named in hello");
    // The stored keys are still bob's.
    auto alice = returning("alice", a);
    // Read through alice's connection, so the answer comes from what the relay stores and not from
    // bob's session.
    alice->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    EXPECT_EQ(
        alice->next_of("prekey_bundle").value_or(ojson{})["bundle"]["identity_ed25519_pubkey"],
        b64(b.ed_pub));

    // Two unbound connections race for a new user ID: the first register wins.
    auto z1 = client();
    auto z2 = client();
    z1->send(ojson{{"type", "hello"}, {"user_id", "zed"}, {"is_anonymous", true}});
    z2->send(ojson{{"type", "hello"}, {"user_id", "zed"}, {"is_anonymous", true}});
    for (auto* z : {z1.get(), z2.get()}) { // both hellos are in before anyone registers
        EXPECT_EQ(z->expect("not_registered")["user_id"], "zed");
        z->send(ojson{{"type", "list_groups"}});
        EXPECT_EQ(z->expect("error")["reason"], "not registered: send register first");
    }
    z1->send(a.register_msg("zed"));
    z1->expect("registered");
    // z2 was told not_registered while "zed" was still free, so that earlier answer cannot be
    // relied on: the relay has to check again when the register itself runs.
    z2->send(m.register_msg("zed"));
    EXPECT_EQ(z2->expect("error")["reason"], "user ID is taken");
    // And an unbound connection can do nothing else.
    auto u = client();
    // An ID without a registered key gets not_registered and no challenge, as there is no key to
    // check a signature against.
    u->send(ojson{{"type", "hello"}, {"user_id", "nobody"}, {"is_anonymous", false}});
    u->expect("not_registered");
    u->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    EXPECT_EQ(u->expect("error")["reason"], "not registered: send register first");
}

} // namespace
} // namespace vesparo::test
