// Signed call set-up, session side, through the real relay over TLS: a
// description is judged by the sender's pinned key (pinned from its bundle the
// first time), a verified one marks the sender as signing its calls in the
// sealed history, and an unsigned one from it is refused from then on.
#include "call_signature.h"
#include "e2e_support.h"
#include "history_store.h"
#include "sdp_fingerprint.h"

namespace vesparo::test {
namespace {

const std::string SDP = "v=0\r\n"
                        "a=fingerprint:sha-256 "
                        "4A:AD:B9:B1:3F:82:18:3B:54:02:12:DF:3E:5D:49:6B:19:E5:7C:AB:3F:8C:"
                        "9A:2F:F6:A1:33:B6:8E:7F:1A:52\r\n";

class CallTrustTest : public E2eTest {
protected:
    CallTrust check(GuiSession& receiver, const std::string& from, const std::string& type,
                    CallDescriptionPayload payload) {
        return run_task(receiver.check_call(from, type, std::move(payload)));
    }
    // A description `sender` signs for `to`, as our clients send it.
    static CallDescriptionPayload signed_by(const GuiSession& sender, const std::string& to,
                                            const std::string& type, const std::string& sdp) {
        return {sdp, type, sender.sign_call(to, type, sdp)};
    }
};

TEST_F(CallTrustTest, SignedCallsAreVerifiedByThePinAndUnsignedOnesAfterThemRefused) {
    GuiSession& alice = signup("alice");
    GuiSession& bob = signup("bob");
    signup("carol");
    ASSERT_NE(bob.history(), nullptr);
    ASSERT_EQ(bob.history()->pin("alice"), std::nullopt);

    // Signed by the key the bundle carries: pinned first seen, then verified.
    const CallDescriptionPayload offer = signed_by(alice, "bob", "offer", SDP);
    const std::string alice_ed25519 =
        alice.rebuild_public_registration().at("identity_ed25519_pubkey").get<std::string>();
    EXPECT_EQ(check(bob, "alice", "offer", offer), CallTrust::Verified);
    const std::optional<IdentityPin> pin = bob.history()->pin("alice");
    ASSERT_TRUE(pin);
    EXPECT_EQ(b64(pin->keys.ed25519_public), alice_ed25519);
    EXPECT_TRUE(pin->signs_calls);

    struct Case {
        const char* name;
        std::string from;
        std::string type;
        CallDescriptionPayload payload;
        CallTrust verdict;
    };
    const std::vector<Case> cases = {
        {"signed again", "alice", "offer", offer, CallTrust::Verified},
        {"an answer signed the same way", "alice", "answer", signed_by(alice, "bob", "answer", SDP),
         CallTrust::Verified},
        {"fingerprint altered in transit",
         "alice",
         "offer",
         {with_other_fingerprint(SDP), "offer", offer.sig},
         CallTrust::Refused},
        {"signed for someone else", "alice", "offer", signed_by(alice, "carol", "offer", SDP),
         CallTrust::Refused},
        {"alice's description passed off as carol's", "carol", "offer", offer, CallTrust::Refused},
        {"unsigned after signed ones (downgrade)",
         "alice",
         "offer",
         {SDP, "offer", std::nullopt},
         CallTrust::Refused},
        {"unsigned from a peer that never signed",
         "carol",
         "offer",
         {SDP, "offer", std::nullopt},
         CallTrust::Unverified},
        {"signed by a user the relay does not know",
         "nobody",
         "offer",
         {SDP, "offer", offer.sig},
         CallTrust::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check(bob, c.from, c.type, c.payload), c.verdict);
    }
    // Carol's unsigned call set no mark; a refused one changed no pin.
    ASSERT_TRUE(bob.history()->pin("carol"));
    EXPECT_FALSE(bob.history()->pin("carol")->signs_calls);
    EXPECT_EQ(bob.history()->pin("alice")->keys, pin->keys);
}

TEST_F(CallTrustTest, TheMarkOutlivesTheSessionAndAnAnonymousOneKeepsItWhileItLives) {
    GuiSession& alice = signup("alice");
    {
        GuiSession& bob = signup("bob");
        ASSERT_EQ(check(bob, "alice", "offer", signed_by(alice, "bob", "offer", SDP)),
                  CallTrust::Verified);
        close(bob);
    }
    GuiSession& bob = login("bob");
    EXPECT_EQ(check(bob, "alice", "offer", {SDP, "offer", std::nullopt}), CallTrust::Refused);

    // No history: the pin and the mark live in memory for the session's life.
    auto anon = std::make_unique<GuiSession>("anon_callee", true, options());
    auto registration = anon->setup_new_identity(std::nullopt);
    run_task(anon->connect());
    run_task(anon->register_device(registration));
    ASSERT_EQ(anon->history(), nullptr);
    EXPECT_EQ(check(*anon, "alice", "offer", {SDP, "offer", std::nullopt}), CallTrust::Unverified);
    const CallDescriptionPayload to_anon = signed_by(alice, "anon_callee", "offer", SDP);
    EXPECT_EQ(check(*anon, "alice", "offer", {with_other_fingerprint(SDP), "offer", to_anon.sig}),
              CallTrust::Refused);
    EXPECT_EQ(check(*anon, "alice", "offer", to_anon), CallTrust::Verified);
    EXPECT_EQ(check(*anon, "alice", "offer", {SDP, "offer", std::nullopt}), CallTrust::Refused);
}

} // namespace
} // namespace vesparo::test
