// What the sender learns about each envelope: "sent" once it is stored, or an
// "error" that names it.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

// Checks the answer a sender gets for each envelope and that it agrees with what recipients later
// receive. start launches the relay and registers bob and carol, who go offline again; it has to
// run first, because login and the tests need the running relay. send_frame wraps an envelope for
// sending, and incoming picks the delivered envelopes out of a list of received frames. The tests
// compare the sender's replies with the expected ones, and several then log recipients in to see
// what was really stored.
class RelaySent : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    // Kept in the fixture because start registers bob and carol with these keys and login must
    // prove the same ones later.
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make(), c = TestIdentity::make();

    void start(const QStringList& extra = {}) {
        relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db", extra);
        TestClient(*relay).hello_register("bob", b);
        TestClient(*relay).hello_register("carol", c);
    }
    std::unique_ptr<TestClient> login(const std::string& user, const TestIdentity& id) {
        auto cl = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(cl->connected());
        cl->hello_auth(user, id);
        return cl;
    }
    static ojson send_frame(const ojson& envelope) {
        return ojson{{"type", "send_message"}, {"envelope", envelope}};
    }
    static std::vector<ojson> incoming(const std::vector<ojson>& frames) {
        std::vector<ojson> out;
        // value() with a default lets a frame without a type pass through as "not an envelope"
        // instead of throwing.
        for (const auto& f : frames)
            if (f.value("type", "") == "incoming_message")
                out.push_back(f["envelope"]);
        return out;
    }
};

TEST_F(RelaySent, EachStoredEnvelopeIsConfirmedInOrderAndSurvivesAKill) {
    start();
    auto alice = std::make_unique<TestClient>(*relay);
    alice->hello_register("alice", a);
    auto bob = login("bob", b); // online: delivered live
    // Reads off whatever is already waiting, so that bob's later sync shows only what alice sends
    // from here on.
    bob->sync();
    const ojson live = make_envelope("alice", "bob", "live");
    const ojson queued = make_envelope("alice", "carol", "queued"); // carol is offline
    const ojson to_self = make_envelope("alice", "alice", "note");
    ojson refused = make_envelope("alice", "nobody", "lost");
    // All four go out without waiting for replies, with the refused one second, to show that a
    // refusal neither stops nor reorders the answers around it.
    for (const auto& e : {live, refused, queued, to_self})
        alice->send(send_frame(e));
    // The envelope alice sends to herself comes back on the same connection, and only after its
    // own "sent".
    EXPECT_EQ(
        alice->sync(),
        (std::vector<ojson>{sent_reply(live["envelope_id"]),
                            ojson{{"type", "error"},
                                  {"reason", "unknown recipient"},
                                  {"envelope_id", refused["envelope_id"]}},
                            sent_reply(queued["envelope_id"]), sent_reply(to_self["envelope_id"]),
                            ojson{{"type", "incoming_message"}, {"envelope", to_self}}}));
    EXPECT_EQ(incoming(bob->sync()), std::vector<ojson>{live});

    // "sent" leaves only after the commit: a kill right after it loses nothing.
    const ojson last = make_envelope("alice", "carol", "just before the kill");
    alice->send(send_frame(last));
    EXPECT_EQ(alice->expect("sent"), sent_reply(last["envelope_id"]));
    relay->kill9();
    // These connections belonged to the killed process; the clients are dropped before the relay
    // comes back.
    alice.reset();
    bob.reset();
    relay->restart();
    auto carol = login("carol", c);
    // carol gets the earlier envelope as well as the last one, in the order they were sent.
    EXPECT_EQ(incoming(carol->sync()), (std::vector<ojson>{queued, last}));
}

TEST_F(RelaySent, HeldSendsAreConfirmedAfterTheProof) {
    start();
    TestClient(*relay).hello_register("alice", a);
    TestClient alice(*relay);
    // The login is spelled out instead of using hello_auth, because the test has to send and look
    // between the challenge and the proof.
    alice.send(ojson{{"type", "hello"}, {"user_id", "alice"}, {"is_anonymous", false}});
    const ojson env = make_envelope("alice", "bob", "early");
    // Sent before the challenge has even been read, so the relay has to hold it until alice has
    // proved who she is.
    alice.send(send_frame(env));
    const ojson ch = alice.expect("auth_challenge");
    EXPECT_TRUE(alice.drain(300).empty()); // nothing is confirmed before the proof
    alice.send(
        ojson{{"type", "auth_response"}, {"signature", a.sign_challenge(ch["nonce"], "alice")}});
    // One reply in total: the held envelope is neither lost nor confirmed twice.
    EXPECT_EQ(alice.sync(), sent_replies({env}));
}

struct Refusal {
    const char* name;
    std::function<ojson()> envelope; // made after the set-up, so IDs may repeat
    std::string reason;
    bool named; // whether the error names the envelope
};

TEST_F(RelaySent, RefusedSendsNameTheirEnvelopeAndKeepTheirReason) {
    // With a limit of two, fill[0] and fill[1] fill bob's queue. carol holds one envelope and has
    // room for another, so the cases aimed at her fail for their own reason and not for a full
    // queue.
    start({"--max-queued", "2"});
    auto alice = std::make_unique<TestClient>(*relay);
    alice->hello_register("alice", a);
    std::vector<ojson> fill = {make_envelope("alice", "bob", "1"),
                               make_envelope("alice", "bob", "2")};
    const ojson to_carol = make_envelope("alice", "carol", "once");
    for (const auto& e : {fill[0], fill[1], to_carol})
        alice->send(send_frame(e));
    ASSERT_EQ(alice->sync(), sent_replies({fill[0], fill[1], to_carol}));

    const std::vector<Refusal> cases = {
        {"full queue", [] { return make_envelope("alice", "bob", "3"); },
         "recipient's queue is full", true},
        {"unknown recipient", [] { return make_envelope("alice", "nobody", "x"); },
         "unknown recipient", true},
        {"duplicate id",
         [&] {
             // A new envelope with different text under an ID already in use, so the ID alone is
             // what gets it refused.
             ojson dup = make_envelope("alice", "carol", "again");
             dup["envelope_id"] = to_carol["envelope_id"];
             return dup;
         },
         "duplicate envelope_id", true},
        {"forged sender", [] { return make_envelope("mallory", "carol", "x"); },
         "\"sender_id\" must be the authenticated user", true},
        {"no recipient",
         [] {
             ojson e = make_envelope("alice", "carol", "x");
             e.erase("recipient_id");
             return e;
         },
         "missing \"recipient_id\"", true},
        {"over-long id",
         [] {
             ojson e = make_envelope("alice", "carol", "x");
             // One byte over the longest allowed ID of 128.
             e["envelope_id"] = std::string(129, 'e');
             return e;
         },
         "\"envelope_id\" must be 1 to 128 bytes long", false},
        {"numeric id",
         [] {
             ojson e = make_envelope("alice", "carol", "x");
             e["envelope_id"] = 7;
             return e;
         },
         "\"envelope_id\" must be a string", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const ojson env = tc.envelope();
        alice->send(send_frame(env));
        ojson want{{"type", "error"}, {"reason", tc.reason}};
        // An ID that itself breaks the rules, such as 129 bytes or the number 7, is not repeated
        // in the error. A well-formed one is, even when it is a duplicate.
        if (tc.named)
            want["envelope_id"] = env["envelope_id"];
        // Comparing the whole list shows that exactly one frame answers each refusal. The
        // connection stays usable too, as the next case goes through it.
        EXPECT_EQ(alice->sync(), std::vector<ojson>{want});
    }
    // Nothing refused was stored.
    auto bob = login("bob", b);
    // The queue still holds the two envelopes that filled it, so the refused third pushed nothing
    // out.
    EXPECT_EQ(incoming(bob->sync()), fill);
    auto carol = login("carol", c);
    EXPECT_EQ(incoming(carol->sync()), std::vector<ojson>{to_carol});
}

TEST_F(RelaySent, EverySendGetsOneAnswerNamingItUnderTheRateLimit) {
    start({"--max-requests-per-second", "2"});
    TestClient alice(*relay);
    alice.hello_register("alice", a);
    std::vector<ojson> envs;
    // Ten sends in a row against a limit of two a second, so some of them must run into it.
    for (int i = 0; i < 10; ++i) {
        envs.push_back(make_envelope("alice", "carol", "m" + std::to_string(i)));
        alice.send(send_frame(envs.back()));
    }
    const auto answers = alice.drain(500);
    ASSERT_EQ(answers.size(), envs.size());
    size_t stored = 0;
    for (size_t i = 0; i < envs.size(); ++i) {
        SCOPED_TRACE(i);
        // Answers come in sending order whether an envelope was stored or refused, so the i-th
        // answer belongs to the i-th envelope.
        EXPECT_EQ(answers[i]["envelope_id"], envs[i]["envelope_id"]);
        if (answers[i]["type"] == "sent")
            ++stored;
        else
            EXPECT_EQ(answers[i]["reason"], "rate limit exceeded");
    }
    // How many get through depends on timing, so the test only asks that both kinds occur: at
    // least one stored and at least one refused.
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, envs.size());
}

} // namespace
} // namespace vesparo::test
