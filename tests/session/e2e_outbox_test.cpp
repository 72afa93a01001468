// The outbox against the real relay: delivery states from what the relay
// answers ("sent", or a later round trip where a test drops it), refusals and
// retries, and texts that wait for the relay.
#include "cli_send.h"
#include "outbox_support.h"

namespace vesparo::test {
namespace {

std::vector<std::string> ids_of(const std::vector<OutgoingText>& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        out.push_back(t.id);
    }
    return out;
}

TEST_F(OutboxTest, SentIsReportedOnlyOnceTheRelayHoldsTheText) {
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    close(signup("bob")); // offline: what the relay holds stays countable
    const fs::path db = home / "relay.db";
    Deliveries d;
    track(alice, d);
    std::vector<int> held_at_sent;
    alice.on_delivery = [&](const DeliveryUpdate& u) {
        d.updates.push_back(u);
        held_at_sent.push_back(queued_for(db, "bob"));
    };

    for (const char* t : {"one", "two", "three"}) {
        send(alice, "bob", t);
    }
    ASSERT_EQ(d.queued.size(), 3u);
    for (const auto& q : d.queued) {
        EXPECT_EQ(q.state, DeliveryState::Pending);
        EXPECT_TRUE(is_outbox_id(q.id));
    }
    EXPECT_EQ(alice.outbox_snapshot().size(), 3u);
    ASSERT_TRUE(wait_until([&] { return d.updates.size() == 3; }));
    std::vector<std::string> sent_ids;
    for (size_t i = 0; i < d.updates.size(); ++i) {
        EXPECT_EQ(d.updates[i].state, DeliveryState::Sent);
        EXPECT_GE(held_at_sent[i], static_cast<int>(i + 1)) << "reported before the relay had it";
        sent_ids.push_back(d.updates[i].id);
    }
    EXPECT_EQ(sent_ids, ids_of(d.queued)); // in order
    EXPECT_TRUE(alice.outbox_snapshot().empty());
    EXPECT_TRUE(a_in.texts.empty()); // on_outgoing took the place of on_message(mine)

    // The outbox's probes are not the windows' answers.
    EXPECT_EQ(a_in.contacts_lists, 0);
    round_trip(alice, a_in);
    EXPECT_EQ(a_in.contacts_lists, 1);
    // Taken texts leave the stored outbox too.
    ASSERT_TRUE(wait_until([&] { return alice.store().load_outbox().records.empty(); }, 5s));

    Inbox b_in;
    login("bob", &b_in);
    ASSERT_TRUE(wait_for_texts(b_in, 3));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(OutboxTest, RefusalFailsTheTextWithTheReasonAndRetryWorksOnceTheQueueDrained) {
    use_relay({"--max-queued-per-sender", "2"});
    GuiSession& alice = signup("alice");
    close(signup("bob"));
    Deliveries d;
    track(alice, d);
    for (const char* t : {"one", "two", "three"}) {
        send(alice, "bob", t);
    }
    ASSERT_TRUE(wait_until([&] { return d.updates.size() == 3; }));
    const std::string refusal = "too many of your envelopes are queued for this recipient";
    const auto ids = ids_of(d.queued);
    EXPECT_EQ(d.states_of(ids[0]), std::vector<DeliveryState>{DeliveryState::Sent});
    EXPECT_EQ(d.states_of(ids[1]), std::vector<DeliveryState>{DeliveryState::Sent});
    EXPECT_EQ(d.states_of(ids[2]), std::vector<DeliveryState>{DeliveryState::Failed});
    EXPECT_EQ(d.updates[2].reason, refusal);
    const auto waiting = alice.outbox_snapshot();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].state, DeliveryState::Failed);
    EXPECT_EQ(waiting[0].reason, refusal);
    EXPECT_EQ(waiting[0].text, "three");

    Inbox b_in;
    login("bob", &b_in);
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    run_task(alice.retry_outgoing(ids[2]));
    ASSERT_TRUE(wait_for_texts(b_in, 3));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(b_in.undecryptable.empty());
    ASSERT_TRUE(wait_until([&] { return d.updates.size() == 5; }));
    EXPECT_EQ(d.states_of(ids[2]),
              (std::vector<DeliveryState>{DeliveryState::Failed, DeliveryState::Pending,
                                          DeliveryState::Sent}));
    EXPECT_TRUE(alice.outbox_snapshot().empty());
}

// The relay checks its queue limits before it looks for a duplicate: an
// envelope written again after a lost link may be refused for a full queue
// while the relay holds it. Not failed, it goes again until the relay says.
TEST_F(OutboxTest, ResentEnvelopeRefusedForAFullQueueIsNotFailed) {
    outbox_options.full_queue_retry = 300ms;
    use_relay({"--max-queued-per-sender", "1"});
    GuiSession& alice = signup("alice");
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    Deliveries d;
    track(alice, d);
    send(alice, "bob", "hello");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    ASSERT_TRUE(wait_until([&] { return d.count(DeliveryState::Sent) == 1; }));
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    close(bob);

    // The relay takes "one", its answer is lost, the link is made anew.
    alice.relay_client()->on("contacts_list")([](const Json&) -> QCoro::Task<> { co_return; });
    send(alice, "bob", "one");
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 1; }));
    run_task(alice.connect());
    wait_until([] { return false; }, 1s); // refused again and again: the queue is full
    EXPECT_EQ(d.count(DeliveryState::Failed), 0u);
    ASSERT_EQ(alice.outbox_snapshot().size(), 1u);
    EXPECT_EQ(alice.outbox_snapshot()[0].state, DeliveryState::Pending);

    Inbox b2_in;
    login("bob", &b2_in);
    ASSERT_TRUE(wait_for_texts(b2_in, 1));
    ASSERT_TRUE(wait_until([&] { return d.count(DeliveryState::Sent) == 2; }));
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(b2_in.received_texts(), std::vector<std::string>{"one"});
    EXPECT_TRUE(b2_in.undecryptable.empty());
    EXPECT_EQ(d.count(DeliveryState::Failed), 0u);
}

// A refused first message keeps no session; the texts after it wait behind it
// and follow it, in order, once it went out.
TEST_F(OutboxTest, RefusedFirstMessageKeepsNoSessionAndHoldsBackTheNextTexts) {
    use_relay({"--max-queued", "2"});
    GuiSession& alice = signup("alice");
    GuiSession& carol = signup("carol");
    close(signup("bob"));
    send(carol, "bob", "fills");
    send(carol, "bob", "the queue");
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 2; }));

    Deliveries d;
    track(alice, d);
    send(alice, "bob", "hello");
    send(alice, "bob", "after hello");
    ASSERT_TRUE(wait_until([&] { return !d.updates.empty(); }));
    EXPECT_EQ(d.updates[0].id, d.queued[0].id);
    EXPECT_EQ(d.updates[0].state, DeliveryState::Failed);
    EXPECT_EQ(d.updates[0].reason, "recipient's queue is full");
    wait_until([] { return false; }, 300ms);
    EXPECT_EQ(d.updates.size(), 1u); // the second one waits, neither sent nor failed
    EXPECT_TRUE(alice.ratchet_sessions().empty());
    EXPECT_TRUE(alice.store().load().empty());

    Inbox b_in;
    login("bob", &b_in);
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    run_task(alice.retry_outgoing(d.queued[0].id));
    ASSERT_TRUE(wait_for_texts(b_in, 4));
    EXPECT_EQ(b_in.received_texts(),
              (std::vector<std::string>{"fills", "the queue", "hello", "after hello"}));
    EXPECT_EQ(b_in.established, (std::vector<std::string>{"carol", "alice"}));
    EXPECT_EQ(alice.ratchet_sessions().size(), 1u);
}

// Texts queued while the relay is down stay stored (encrypted) and go out in
// order, exactly once, from the next run of the program.
TEST_F(OutboxTest, TextsQueuedWhileTheRelayIsDownGoOutInOrderAfterARestart) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    close(signup("carol"));
    Deliveries first;
    track(alice, first);
    send(alice, "bob", "before");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    ASSERT_TRUE(wait_until([&] { return first.count(DeliveryState::Sent) == 1; }));

    relay_->stop();
    ASSERT_TRUE(wait_until(
        [&] { return (!alice.relay_client() || !alice.relay_client()->is_connected()); }));
    Deliveries d;
    track(alice, d);
    const std::vector<std::pair<std::string, std::string>> queued = {
        {"bob", "queued one for bob"},     {"carol", "queued one for carol"},
        {"bob", "queued two for bob"},     {"bob", "queued three for bob"},
        {"carol", "queued two for carol"},
    };
    for (const auto& [peer, text] : queued) {
        send(alice, peer, text);
    }
    wait_until([] { return false; }, 200ms);
    EXPECT_TRUE(d.updates.empty());
    EXPECT_EQ(alice.outbox_snapshot().size(), queued.size());
    // Stored (the journal holds them until it is folded in), never in the clear.
    const std::string stored =
        read_text(alice.store().sessions_path()) + read_text(alice.store().journal_path());
    EXPECT_EQ(alice.store().load_outbox().records.size(), queued.size());
    for (const auto& [peer, text] : queued) {
        EXPECT_EQ(stored.find(text), std::string::npos) << "plaintext in the store";
    }
    close(alice);
    close(bob);

    relay_->start();
    Deliveries d2;
    Inbox b2_in, c_in;
    login("bob", &b2_in);
    login_tracked("alice", nullptr, d2);
    ASSERT_TRUE(wait_until([&] { return d2.count(DeliveryState::Sent) == queued.size(); }));
    login("carol", &c_in);
    ASSERT_TRUE(wait_for_texts(b2_in, 3));
    ASSERT_TRUE(wait_for_texts(c_in, 2));
    wait_until([] { return false; }, 300ms); // nothing more comes
    EXPECT_EQ(b2_in.received_texts(),
              (std::vector<std::string>{"queued one for bob", "queued two for bob",
                                        "queued three for bob"}));
    EXPECT_EQ(c_in.received_texts(),
              (std::vector<std::string>{"queued one for carol", "queued two for carol"}));
    EXPECT_TRUE(b2_in.undecryptable.empty());
    EXPECT_EQ(d2.updates.size(), queued.size()); // each reported once
}

// A sender that did not learn the relay had its first message writes the same
// envelope again; the relay, which forgot it once it was acked, hands it out
// twice. That copy is dropped quietly; a replay under a new ID is still noted.
TEST_F(OutboxTest, FirstMessageWrittenTwiceIsACopyNotAReplay) {
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    RawPeer m(relay_->url(), "mallory");
    m.connect_and_register();
    auto [state, init] = m.initiate("bob");
    const Json first = m.envelope_for("bob", state, "once", init);
    m.send(first);
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    const RatchetState live = bob.ratchet_sessions().at("mallory");

    m.send(first);
    round_trip(bob, b_in);
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    EXPECT_TRUE(b_in.undecryptable.empty());
    EXPECT_EQ(b_in.received_texts(), std::vector<std::string>{"once"});
    EXPECT_EQ(bob.ratchet_sessions().at("mallory"), live);

    // It survives a restart of the receiver.
    close(bob);
    Inbox b2_in;
    GuiSession& bob2 = login("bob", &b2_in);
    m.send(first);
    Json renamed = first;
    renamed["envelope_id"] = new_envelope_id();
    m.send(renamed);
    ASSERT_TRUE(wait_until([&] { return b2_in.undecryptable.size() == 1; }));
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    EXPECT_TRUE(b2_in.texts.empty());
    EXPECT_EQ(bob2.ratchet_sessions().at("mallory"), live);
}

// The relay's confirmation of a first message is lost, but the peer answers
// on the session it opened: that answer proves it arrived.
TEST_F(OutboxTest, AnswerOnTheSessionOfAnUnconfirmedFirstMessageConfirmsIt) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    Deliveries d;
    track(alice, d);
    for (const char* confirmation : {"sent", "contacts_list"}) {
        alice.relay_client()->on(confirmation)([](const Json&) -> QCoro::Task<> { co_return; });
    }

    send(alice, "bob", "hello");
    send(alice, "bob", "waits behind hello");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    wait_until([] { return false; }, 200ms);
    EXPECT_TRUE(d.updates.empty());
    EXPECT_TRUE(alice.ratchet_sessions().empty());

    send(bob, "alice", "hi back");
    ASSERT_TRUE(wait_for_texts(a_in, 1));
    EXPECT_EQ(a_in.received_texts(), std::vector<std::string>{"hi back"});
    EXPECT_TRUE(a_in.undecryptable.empty());
    ASSERT_FALSE(d.updates.empty());
    EXPECT_EQ(d.updates[0].id, d.queued[0].id);
    EXPECT_EQ(d.updates[0].state, DeliveryState::Sent);
    EXPECT_EQ(alice.ratchet_sessions().count("bob"), 1u);
    // The text behind it goes out on that session.
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"hello", "waits behind hello"}));
    EXPECT_EQ(b_in.established, std::vector<std::string>{"alice"});
}

TEST_F(OutboxTest, AnonymousOutboxLeavesNothingOnDisk) {
    Inbox b_in;
    signup("bob", &b_in);
    GuiSession anon("anon_eve", true, options());
    Deliveries d;
    track(anon, d);
    auto registration = anon.setup_new_identity(std::nullopt);
    run_task(anon.connect());
    run_task(anon.register_device(registration));
    send(anon, "bob", "from nowhere");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    ASSERT_TRUE(wait_until([&] { return d.count(DeliveryState::Sent) == 1; }));
    EXPECT_FALSE(fs::exists(anon.store().sessions_path()));
}

TEST_F(OutboxTest, SendAndWaitEndsSentFailedOrQueued) {
    Inbox b_in;
    GuiSession& alice = signup("alice");
    signup("bob", &b_in);

    auto ok = run_task(cli::send_and_wait(alice, "bob", "hi", 10s));
    EXPECT_EQ(ok.exit_code, cli::SEND_EXIT_SENT);
    EXPECT_EQ(ok.message, "");
    ASSERT_TRUE(wait_for_texts(b_in, 1));

    auto refused = run_task(cli::send_and_wait(alice, "nobody-here", "hi", 10s));
    EXPECT_EQ(refused.exit_code, cli::SEND_EXIT_FAILED);
    EXPECT_EQ(refused.message, "vesparo-cli: no prekey bundle: unknown user");

    auto too_long =
        run_task(cli::send_and_wait(alice, "bob", std::string(MAX_OUTBOX_TEXT_BYTES + 1, 'x')));
    EXPECT_EQ(too_long.exit_code, cli::SEND_EXIT_FAILED);
    EXPECT_NE(too_long.message.find("too long"), std::string::npos);

    relay_->stop();
    ASSERT_TRUE(wait_until(
        [&] { return (!alice.relay_client() || !alice.relay_client()->is_connected()); }));
    auto queued = run_task(cli::send_and_wait(alice, "bob", "later", 500ms));
    EXPECT_EQ(queued.exit_code, cli::SEND_EXIT_QUEUED);
    EXPECT_EQ(queued.message, cli::QUEUED_LINE);
    ASSERT_EQ(alice.outbox_snapshot().size(), 2u); // the refused one and this
    EXPECT_EQ(alice.outbox_snapshot()[1].text, "later");
    EXPECT_FALSE(alice.on_delivery); // the hooks are given back

    relay_->start();
    close(alice);
    close(*sessions_.back()); // bob
    Inbox b2_in;
    login("bob", &b2_in);
    login("alice");
    ASSERT_TRUE(wait_for_texts(b2_in, 1));
    EXPECT_EQ(b2_in.received_texts(), std::vector<std::string>{"later"});
}

} // namespace
} // namespace vesparo::test
