// Failure paths of the conversation flow that must not lose or wedge a
// conversation, through the real relay.
#include "e2e_support.h"

namespace vesparo::test {
namespace {

TEST_F(E2eTest, NothingIsAckedBeforeItIsStored) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    // A folder where the sessions file goes: every save of bob's store fails.
    fs::create_directories(bob.store().sessions_path());

    send(alice, "bob", "keep me");
    round_trip(alice, a_in);
    round_trip(bob, b_in);
    // Shown at once, but not acked: the relay keeps it until it is stored.
    EXPECT_EQ(b_in.received_texts(), std::vector<std::string>{"keep me"});

    const fs::path store = bob.store().sessions_path();
    close(bob);
    fs::remove(store);
    Inbox b2_in;
    login("bob", &b2_in);
    ASSERT_TRUE(wait_for_texts(b2_in, 1)); // the relay still had it
    EXPECT_EQ(b2_in.received_texts(), std::vector<std::string>{"keep me"});
}

TEST_F(E2eTest, ReceivingSessionIsKeptOnlyWhenItsFirstMessageDecrypts) {
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    RawPeer mallory(relay_->url(), "mallory");
    mallory.connect_and_register();

    auto [broken, init] = mallory.initiate("bob");
    mallory.send(mallory.envelope_for("bob", broken, "garbled", init, /*corrupt=*/true));
    round_trip(bob, b_in);
    EXPECT_TRUE(bob.ratchet_sessions().find("mallory") == bob.ratchet_sessions().end());
    EXPECT_TRUE(b_in.established.empty());
    EXPECT_TRUE(b_in.texts.empty());

    auto [good, init2] = mallory.initiate("bob");
    mallory.send(mallory.envelope_for("bob", good, "readable", init2));
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    EXPECT_EQ(b_in.received_texts(), std::vector<std::string>{"readable"});
    EXPECT_EQ(b_in.established, std::vector<std::string>{"mallory"});
}

TEST_F(E2eTest, PrekeyMessageFromPeerWhoStartedOverReplacesTheSession) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    send(alice, "bob", "first life");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    send(bob, "alice", "reply");
    ASSERT_TRUE(wait_for_texts(a_in, 1));

    // Alice loses her session (e.g. her store was lost) and starts over.
    alice.forget_session("bob");
    send(alice, "bob", "second life");
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"first life", "second life"}));
    EXPECT_EQ(b_in.established, (std::vector<std::string>{"alice", "alice"}));
    send(bob, "alice", "welcome back");
    ASSERT_TRUE(wait_for_texts(a_in, 2));
    EXPECT_EQ(a_in.received_texts(), (std::vector<std::string>{"reply", "welcome back"}));
}

TEST_F(E2eTest, FailingOrRepeatedPrekeyMessageLeavesTheSessionAlone) {
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    RawPeer mallory(relay_->url(), "mallory");
    mallory.connect_and_register();
    auto [state, init] = mallory.initiate("bob");
    const Json first = mallory.envelope_for("bob", state, "one", init);
    mallory.send(first);
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    const RatchetState before = bob.ratchet_sessions().at("mallory");

    // A new prekey message that does not decrypt on a fresh session either.
    auto [other, other_init] = mallory.initiate("bob");
    mallory.send(mallory.envelope_for("bob", other, "junk", other_init, /*corrupt=*/true));
    // The first message again, under a new envelope ID.
    Json copy = first;
    copy["envelope_id"] = new_envelope_id();
    mallory.send(copy);
    round_trip(bob, b_in);
    EXPECT_EQ(bob.ratchet_sessions().at("mallory"), before);
    EXPECT_EQ(b_in.established, std::vector<std::string>{"mallory"});

    mallory.send(mallory.envelope_for("bob", state, "two", std::nullopt));
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(E2eTest, OverlappingFirstSendsShareOneSessionSetUp) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    signup("bob", &b_in);
    auto one = start_task(alice.send_to_peer("bob", "one"));
    auto two = start_task(alice.send_to_peer("bob", "two"));
    auto three = start_task(alice.send_to_peer("bob", "three"));
    finish(one);
    finish(two);
    finish(three);
    ASSERT_TRUE(wait_for_texts(b_in, 3));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(b_in.established, std::vector<std::string>{"alice"});
}

TEST_F(E2eTest, FirstMessageThatNeverLeftKeepsNoSessionAndGoesOutLater) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    signup("bob", &b_in);
    // The link is gone by the time the bundle's waiter sends the first message:
    // the close is queued before the session's own handler wakes the waiter.
    GuiSession* s = &alice;
    RelayClient* link = alice.relay_client();
    ASSERT_NE(link, nullptr);
    const RelayHandler session_handler = link->handler("prekey_bundle");
    ASSERT_TRUE(session_handler);
    link->on("prekey_bundle")([s, session_handler](const Json& m) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [s] { s->disconnect(); }, Qt::QueuedConnection);
        return session_handler(m);
    });
    send(alice, "bob", "waits");
    ASSERT_TRUE(wait_until([&] { return alice.pending_bundle_fetches() == 0; }));
    wait_until([] { return false; }, 100ms); // the pump finds no link
    EXPECT_TRUE(alice.ratchet_sessions().empty());
    EXPECT_TRUE(alice.store().load().empty());
    ASSERT_EQ(alice.outbox_snapshot().size(), 1u);
    EXPECT_EQ(alice.outbox_snapshot()[0].state, DeliveryState::Pending);

    run_task(alice.connect());
    send(alice, "bob", "second");
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"waits", "second"}));
    EXPECT_EQ(b_in.established, std::vector<std::string>{"alice"});
    ASSERT_TRUE(wait_until([&] { return alice.outbox_snapshot().empty(); }));
    EXPECT_EQ(alice.ratchet_sessions().size(), 1u);
}

} // namespace
} // namespace vesparo::test
