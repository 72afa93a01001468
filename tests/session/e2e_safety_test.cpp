// Safety numbers end to end through the real relay over TLS, with a relay in
// the middle (in front of the real one) that swaps a bundle when alice has to
// set up a new session with a peer she verified.
#include "cli_send.h"
#include "e2e_support.h"
#include "frame_rewriting_proxy.h"
#include "history_store.h"

namespace vesparo::test {
namespace {

using Toward = FrameRewritingProxy::Toward;

// Alice's fetch of `victim`'s bundle gets `attacker`'s bundle, named as the victim's.
FrameRewritingProxy::Rewrite swap_bundle(const std::string& victim, const std::string& attacker) {
    return [=](Toward toward, const QString& frame) -> std::optional<QString> {
        Json j = Json::parse(frame.toStdString(), nullptr, false);
        if (j.is_discarded()) {
            return frame;
        }
        if (toward == Toward::Relay && j.value("type", "") == "fetch_bundle" &&
            j.value("target_user_id", "") == victim) {
            j["target_user_id"] = attacker;
        } else if (toward == Toward::Client && j.value("type", "") == "prekey_bundle" &&
                   j["bundle"].value("user_id", "") == attacker) {
            j["bundle"]["user_id"] = victim;
        } else {
            return frame;
        }
        return QString::fromStdString(j.dump());
    };
}

class SafetyE2eTest : public E2eTest {
protected:
    void SetUp() override {
        E2eTest::SetUp();
        proxy_ = std::make_unique<FrameRewritingProxy>(relay_->url(), test_cert_dir());
    }
    void TearDown() override {
        sessions_.clear();
        proxy_.reset();
        E2eTest::TearDown();
    }
    // signup() with the relay in the middle carrying the session's frames.
    GuiSession& signup_behind_proxy(const std::string& id, Inbox& inbox) {
        GuiSessionOptions o = options();
        o.relay_url = proxy_->url();
        auto s = std::make_unique<GuiSession>(id, false, o);
        const Json registration = s->setup_new_identity("pw-" + id);
        attach(*s, inbox);
        run_task(s->connect());
        run_task(s->register_device(registration));
        sessions_.push_back(std::move(s));
        return *sessions_.back();
    }
    int safety_notes(GuiSession& s, const std::string& peer) {
        int n = 0;
        for (const HistoryEntry& e : s.history()->latest(peer, 100).entries) {
            n += e.note == NoteType::SafetyNumberChanged ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<FrameRewritingProxy> proxy_;
};

TEST_F(SafetyE2eTest, ASwappedBundleForAVerifiedPeerBlocksTheSendAndSendsNothing) {
    Inbox alice_in, bob_in, mallory_in;
    GuiSession& alice = signup_behind_proxy("alice", alice_in);
    GuiSession& bob = signup("bob", &bob_in);
    GuiSession& mallory = signup("mallory", &mallory_in);
    std::vector<std::string> changed;
    alice.on_safety_number_changed = [&](const std::string& peer) { changed.push_back(peer); };

    send(bob, "alice", "hi");
    ASSERT_TRUE(wait_for_texts(alice_in, 1));
    send(alice, "bob", "hello");
    ASSERT_TRUE(wait_for_texts(bob_in, 1));
    EXPECT_EQ(alice.safety_number_with("bob")->digits, bob.safety_number_with("alice")->digits);
    ASSERT_TRUE(alice.set_verified("bob", true));

    // Alice lost her session with bob; the relay hands her mallory's bundle.
    alice.forget_session("bob");
    proxy_->rewrite = swap_bundle("bob", "mallory");
    const std::string blocked =
        "bob's safety number has changed. Compare it again before you send.";
    const cli::SendOutcome first = run_task(cli::send_and_wait(alice, "bob", "secret", 10s));
    EXPECT_EQ(first.exit_code, cli::SEND_EXIT_SAFETY_NUMBER_CHANGED);
    EXPECT_NE(first.message.find(blocked), std::string::npos) << first.message;
    EXPECT_EQ(proxy_->rewritten(), 2); // the fetch and its answer
    EXPECT_EQ(changed, std::vector<std::string>{"bob"});
    EXPECT_EQ(safety_notes(alice, "bob"), 1);
    EXPECT_FALSE(alice.is_verified("bob"));
    EXPECT_TRUE(alice.sending_blocked("bob"));
    EXPECT_TRUE(alice.safety_number_with("bob")->change_pending);

    // Refused at once now, and nothing reached anyone.
    EXPECT_THROW(run_task(alice.send_to_peer("bob", "again")), SafetyNumberChangedError);
    round_trip(mallory, mallory_in);
    round_trip(bob, bob_in);
    EXPECT_EQ(queued_for(home / "relay.db", "bob"), 0);
    EXPECT_EQ(queued_for(home / "relay.db", "mallory"), 0);
    EXPECT_TRUE(mallory_in.texts.empty());
    EXPECT_EQ(bob_in.received_texts(), std::vector<std::string>{"hello"});

    // Bob's texts still arrive. His first message of a new session carries the
    // pinned keys: the change was not his, and it is dropped (the mark stays off).
    bob.forget_session("alice");
    send(bob, "alice", "still me");
    ASSERT_TRUE(wait_for_texts(alice_in, 2));
    EXPECT_EQ(alice_in.received_texts(), (std::vector<std::string>{"hi", "still me"}));
    EXPECT_FALSE(alice.sending_blocked("bob"));
    EXPECT_FALSE(alice.is_verified("bob"));
    EXPECT_EQ(changed.size(), 1u);
}

} // namespace
} // namespace vesparo::test
