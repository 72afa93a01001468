// Who may have a user ID: taken IDs are refused at once, free ones are announced
// with not_registered, and anonymous IDs pass to a new client once nobody uses them.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

class RelayBinding : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make(), m = TestIdentity::make();

    void start() {
        relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db");
        TestClient(*relay).hello_register("bob", b);
    }
    std::unique_ptr<TestClient> client() {
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        return c;
    }
    static void hello(TestClient& c, const std::string& id, bool anonymous) {
        c.send(ojson{{"type", "hello"}, {"user_id", id}, {"is_anonymous", anonymous}});
    }
};

TEST_F(RelayBinding, TakenIdIsRefusedAtOnceAndTheConnectionGoesOn) {
    start();
    auto c = client();
    hello(*c, "bob", false);
    const ojson ch = c->expect("auth_challenge");
    QElapsedTimer t;
    t.start();
    c->send(m.register_msg("bob"));
    auto err = c->next(PROMPT_MS);
    const qint64 ms = t.elapsed();
    std::cout << "[figure] taken user ID refused after " << ms << " ms" << std::endl;
    ASSERT_TRUE(err.has_value()) << "no answer within " << PROMPT_MS << " ms";
    EXPECT_EQ(*err, (ojson{{"type", "error"}, {"reason", "user ID is taken"}}));
    EXPECT_FALSE(c->closed());
    // The challenge still stands: the owner's proof is accepted on this connection.
    c->send(ojson{{"type", "auth_response"}, {"signature", b.sign_challenge(ch["nonce"], "bob")}});
    EXPECT_TRUE(c->sync().empty());
    // And the stored keys are still bob's.
    c->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    EXPECT_EQ(c->expect("prekey_bundle")["bundle"]["identity_ed25519_pubkey"], b64(b.ed_pub));
}

TEST_F(RelayBinding, TheOwnersOwnRegisterWaitsForItsProof) {
    // A returning client without a stored device ID registers right after hello.
    start();
    auto c = client();
    hello(*c, "bob", false);
    TestIdentity again = b;
    again.one_time_pubs = TestIdentity::make(2).one_time_pubs;
    c->send(again.register_msg("bob"));
    const ojson ch = c->expect("auth_challenge");
    EXPECT_TRUE(c->drain(300).empty());
    c->send(ojson{{"type", "auth_response"}, {"signature", b.sign_challenge(ch["nonce"], "bob")}});
    EXPECT_EQ(c->expect("registered")["device_id"].get<std::string>().size(), 32u);
}

TEST_F(RelayBinding, NotRegisteredAnswersOnlyIdsWithoutARecord) {
    start();
    TestClient(*relay).hello_register("zo\xc3\xab", m); // stored composed
    struct Case {
        std::string id;
        bool anonymous;
        bool free;
    };
    const std::vector<Case> cases = {
        {"newbie", false, true},       {"newbie", true, true}, {"bob", false, false},
        {"bob", true, false},          // an anonymous hello does not free a registered ID
        {"zoe\xcc\x88", false, false}, // the same ID written decomposed
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.id + (tc.anonymous ? " (anonymous)" : ""));
        auto c = client();
        hello(*c, tc.id, tc.anonymous);
        const ojson first = c->expect(tc.free ? "not_registered" : "auth_challenge");
        if (tc.free) {
            EXPECT_EQ(first, (ojson{{"type", "not_registered"}, {"user_id", tc.id}}));
        }
        EXPECT_TRUE(c->drain(200).empty());
    }
}

TEST_F(RelayBinding, ALostDatabaseIsAnnouncedAndTheUserRegistersAgain) {
    start();
    auto before = client();
    before->hello_auth("bob", b);
    EXPECT_TRUE(before->sync().empty());
    before.reset();
    relay->stop();
    lose_store((dir.path() + "/relay.db").toStdString());
    relay->restart();
    auto c = client();
    hello(*c, "bob", false);
    EXPECT_EQ(c->expect("not_registered"), (ojson{{"type", "not_registered"}, {"user_id", "bob"}}));
    c->send(b.register_msg("bob"));
    c->expect("registered");
}

} // namespace
} // namespace vesparo::test
