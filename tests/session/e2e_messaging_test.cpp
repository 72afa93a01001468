// Texts end to end between real sessions through the real relay over TLS.
#include <regex>

#include <iostream>

#include "e2e_support.h"

namespace vesparo::test {
namespace {

// The expected lists below are not alphabetical, so comparing them with this result checks the
// order of the members as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        out.push_back(it.key());
    }
    return out;
}

// Alice is a real session and bob a raw peer, which lets the test look at the envelopes exactly as
// they arrive and then open them itself.
TEST_F(E2eTest, FirstMessageCarriesX3dhInitAndLaterOnesDoNot) {
    Inbox alice_in;
    GuiSession& alice = signup("alice", &alice_in);
    RawPeer bob(relay_->url(), "bob");
    bob.connect_and_register();

    send(alice, "bob", "hello bob");
    send(alice, "bob", "second");
    ASSERT_TRUE(wait_until([&] { return bob.envelopes.size() == 2; }));

    const Json& first = bob.envelopes[0];
    // The whole list is compared, so an extra, missing or moved member fails the test.
    EXPECT_EQ(keys_of(first),
              (std::vector<std::string>{"envelope_id", "sender_id", "recipient_id",
                                        "sender_device_id", "recipient_device_id", "ciphertext",
                                        "header", "is_prekey_message"}));
    // regex_match must cover the whole string: exactly 32 lowercase hex digits.
    EXPECT_TRUE(
        std::regex_match(first["envelope_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(first["sender_id"], "alice");
    EXPECT_EQ(first["recipient_id"], "bob");
    EXPECT_EQ(first["sender_device_id"], *alice.device_id);
    EXPECT_EQ(first["recipient_device_id"], bob.device_id);
    EXPECT_EQ(first["is_prekey_message"], true);
    const Json header = Json::parse(first["header"].get<std::string>());
    EXPECT_EQ(keys_of(header), (std::vector<std::string>{"ratchet_header", "x3dh_init"}));
    // Numbering starts at 0 in a new sending chain.
    EXPECT_EQ(header["ratchet_header"]["n"], 0);
    const Json& init = header["x3dh_init"];
    EXPECT_EQ(keys_of(init), (std::vector<std::string>{"x3dh_ephemeral_pub", "sender_identity_pub",
                                                       "one_time_prekey_used", "peer_device_id",
                                                       "sender_identity_ed25519_pub"}));
    EXPECT_EQ(init["sender_identity_pub"], alice.my_identity_x25519_pub_b64());
    EXPECT_EQ(init["sender_identity_ed25519_pub"], alice.my_identity_ed25519_pub_b64());
    EXPECT_EQ(init["peer_device_id"], bob.device_id);
    // The init names the key that was used, here the first in the list bob registered. He needs
    // that name to find the matching private key.
    EXPECT_EQ(init["one_time_prekey_used"], bob.device.public_registration["one_time_prekeys"][0]);

    const Json& second = bob.envelopes[1];
    EXPECT_EQ(second["is_prekey_message"], false);
    // Later envelopes carry the literal text "unknown" as the recipient's device ID, where the
    // first one names the real device.
    EXPECT_EQ(second["recipient_device_id"], "unknown");
    EXPECT_EQ(keys_of(Json::parse(second["header"].get<std::string>())),
              std::vector<std::string>{"ratchet_header"});

    // Bob's side of the session is derived from the first envelope, and the same state then opens
    // both texts in the order they were sent.
    RatchetState session = bob.accept(first);
    EXPECT_EQ(RawPeer::open(session, first), "hello bob");
    EXPECT_EQ(RawPeer::open(session, second), "second");

    EXPECT_EQ(alice_in.texts,
              (std::vector<Inbox::Text>{{"bob", "hello bob", true}, {"bob", "second", true}}));
    // The hook reports sessions that a peer started. Alice began this one herself, so nothing is
    // reported to her.
    EXPECT_TRUE(alice_in.established.empty());
}

TEST_F(E2eTest, RepliesFlowBothWaysAndEstablishedComesFirst) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);

    send(alice, "bob", "ping 1");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    // The session must be announced before the first text in it.
    EXPECT_EQ(b_in.order, (std::vector<std::string>{"established:alice", "message:alice"}));
    // The sender changes twice per round, so the ratchet has to turn in both directions, and bob's
    // two texts in a row also use one chain twice. The waits count totals: after the last round
    // alice has 2 * 3 = 6 texts and bob has 2 + 2 = 4.
    for (int i = 0; i < 3; ++i) {
        send(bob, "alice", "pong " + std::to_string(i));
        send(bob, "alice", "pong again " + std::to_string(i));
        ASSERT_TRUE(wait_for_texts(a_in, 2u * (i + 1)));
        send(alice, "bob", "ping " + std::to_string(i + 2));
        ASSERT_TRUE(wait_for_texts(b_in, 2u + i));
    }
    EXPECT_EQ(a_in.received_texts(),
              (std::vector<std::string>{"pong 0", "pong again 0", "pong 1", "pong again 1",
                                        "pong 2", "pong again 2"}));
    EXPECT_EQ(b_in.received_texts(),
              (std::vector<std::string>{"ping 1", "ping 2", "ping 3", "ping 4"}));
    EXPECT_TRUE(a_in.established.empty());
    EXPECT_EQ(b_in.established, std::vector<std::string>{"alice"});
    // Both stores hold the conversation.
    EXPECT_EQ(stored_sessions(alice).size(), 1u);
    // One entry on each side: the replies went through the existing session instead of opening a
    // second one.
    EXPECT_EQ(stored_sessions(bob).size(), 1u);
}

TEST_F(E2eTest, OneTimePrekeyUsedWhileSupplyLastsThenNone) {
    Inbox a_in, b_in, c_in;
    GuiSession& bob = signup("bob", &b_in, 1); // a supply of one one-time prekey
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& carol = signup("carol", &c_in);
    // Copied now, while the list holds a single key; by the end of the test it has grown.
    const std::string only_key = bob.private_keys->at("one_time_prekeys_public")[0];

    // Starting the session apart from sending gives the test the init to inspect. The same init
    // must then go into send_message, so that bob can build his side from it.
    const X3dhInit with_key = run_task(alice.start_session("bob"));
    EXPECT_EQ(with_key.one_time_prekey_used, only_key);
    run_task(alice.send_message("bob", "with a one-time key", with_key));

    // Has to come after alice's start, which used up the only key. Carol's handshake must still
    // succeed without one.
    const X3dhInit without = run_task(carol.start_session("bob"));
    EXPECT_FALSE(without.one_time_prekey_used); // null on the wire
    run_task(carol.send_message("bob", "three DH outputs only", without));

    ASSERT_TRUE(wait_for_texts(b_in, 2));
    EXPECT_EQ(b_in.received_texts(),
              (std::vector<std::string>{"with a one-time key", "three DH outputs only"}));
    // Both kinds of handshake end in an established session on bob's side.
    EXPECT_EQ(b_in.established, (std::vector<std::string>{"alice", "carol"}));
    // The used key stays in the private bundle.
    EXPECT_EQ(bob.private_keys->at("one_time_prekeys_public").size(), 100u);
}

TEST_F(E2eTest, EmojiAndOtherScriptsArriveUnchanged) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    signup("bob", &b_in);
    const std::vector<std::string> texts = {
        "\u2764\uFE0F",                               // heart + emoji presentation
        "\u263A\uFE0E",                               // smiley + text presentation
        "\U0001F44D\U0001F3FD",                       // thumbs up, skin tone
        "\U0001F468\u200D\U0001F469\u200D\U0001F467", // family (ZWJ sequence)
        "\U0001F1E9\U0001F1EA",                       // flag
        "Zo\u00EB \u2014 \u65E5\u672C\u8A9E \u0645\u0631\u062D\u0628\u0627", // mixed scripts
        " leading and trailing spaces ",
    };
    // All texts are sent before the wait, so the comparison below covers their order too.
    for (const auto& t : texts) {
        send(alice, "bob", t);
    }
    ASSERT_TRUE(wait_for_texts(b_in, texts.size()));
    // std::string compares byte by byte, so trimming, Unicode normalisation or a lost variation
    // selector or joiner would show up here.
    EXPECT_EQ(b_in.received_texts(), texts);
}

TEST_F(E2eTest, TextsQueuedWhileOfflineArriveAtLoginForTheWindowToTake) {
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    // Bob needs to sign up so that alice can fetch his bundle, but he must be offline before she
    // sends.
    close(signup("bob"));

    for (int i = 0; i < 3; ++i) {
        send(alice, "bob", "while you were away " + std::to_string(i));
    }
    // Lets alice's texts reach the relay before bob logs in, so that they come from the queue and
    // not straight through.
    round_trip(alice, a_in);

    // Log in without hooks, as the sign-in flow does before the window exists.
    GuiSession& bob = login("bob");
    ASSERT_TRUE(wait_until([&] { return bob.ratchet_sessions().count("alice") == 1; }));
    std::vector<EarlyMessage> early;
    ASSERT_TRUE(wait_until([&] {
        // Taking the messages also empties the session's list, so what each call returns has to be
        // collected: the three may be spread over several calls.
        for (auto& m : bob.take_early_messages()) {
            early.push_back(std::move(m));
        }
        return early.size() >= 3;
    }));
    // The wait accepts three or more; this rejects a surplus.
    ASSERT_EQ(early.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(early[i].peer, "alice");
        EXPECT_EQ(early[i].text, "while you were away " + std::to_string(i));
    }
    EXPECT_TRUE(bob.take_early_messages().empty());

    // Acked: a second log-in gets nothing again.
    Inbox b_in;
    close(bob);
    GuiSession& bob2 = login("bob", &b_in);
    // The round trip leaves time for a repeated delivery to turn up before the lists are checked
    // for emptiness.
    round_trip(bob2, b_in);
    EXPECT_TRUE(b_in.texts.empty());
    EXPECT_TRUE(bob2.take_early_messages().empty());
}

TEST_F(E2eTest, RestartReloadsSessionsAndTalkGoesOn) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    signup("bob", &b_in);
    send(alice, "bob", "before restart");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    // The last session in the list is bob's because he signed up last. Another sign-up placed
    // after his would make this close the wrong one.
    close(*sessions_.back());

    Inbox b2_in;
    GuiSession& bob = login("bob", &b2_in); // answers the relay's auth_challenge
    // Checked before a new text is sent, so the session can have come only from the store.
    EXPECT_EQ(bob.ratchet_sessions().size(), 1u);
    send(alice, "bob", "after restart");
    ASSERT_TRUE(wait_for_texts(b2_in, 1));
    EXPECT_EQ(b2_in.received_texts(), std::vector<std::string>{"after restart"});
    EXPECT_TRUE(b2_in.established.empty()); // the stored session was used
    // The reloaded state must be able to send as well as receive.
    send(bob, "alice", "still here");
    ASSERT_TRUE(wait_for_texts(a_in, 1));
    EXPECT_EQ(a_in.received_texts(), std::vector<std::string>{"still here"});
}

TEST_F(E2eTest, BadBundleSignatureStoresAndSendsNothing) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    // A valid signature, but by another key.
    const auto [other_seed, other_pub] = generate_ed25519_keypair();
    // The signature is replaced in the relay's own database. It covers the right prekey bytes and
    // is well formed, so the one thing wrong is the key that made it, and the refusal has to come
    // from verifying it against bob's identity.
    tamper_signature(
        home / "relay.db", "bob",
        b64(sign(other_seed,
                 unb64(bob.private_keys->at("signed_prekey_public").get<std::string>()))));

    std::vector<DeliveryUpdate> updates;
    alice.on_delivery = [&](const DeliveryUpdate& u) { updates.push_back(u); };
    send(alice, "bob", "are you there?");
    // Waiting for one update is enough, since a refused bundle must fail the text outright.
    ASSERT_TRUE(wait_until([&] { return !updates.empty(); }));
    const std::string refusal =
        "SECURITY: signed prekey signature invalid for bob -- possible MITM";
    EXPECT_EQ(updates[0].state, DeliveryState::Failed);
    EXPECT_EQ(updates[0].reason, refusal);
    // Neither memory nor disk may hold a session built on the refused bundle.
    EXPECT_TRUE(alice.ratchet_sessions().empty());
    EXPECT_TRUE(alice.store().load().empty()); // the file holds the outbox only
    // The failed text is kept in the outbox with its reason instead of being dropped.
    const std::vector<OutgoingText> waiting = alice.outbox_snapshot();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].state, DeliveryState::Failed);
    EXPECT_EQ(waiting[0].reason, refusal);
    // The text still appears in alice's own window, marked as hers, although it did not go out.
    EXPECT_EQ(a_in.texts, (std::vector<Inbox::Text>{{"bob", "are you there?", true}}));
    // Round trips on both links give a wrongly sent envelope time to show up at bob's before his
    // inbox is checked.
    round_trip(alice, a_in);
    round_trip(bob, b_in);
    EXPECT_TRUE(b_in.texts.empty());
    EXPECT_TRUE(b_in.established.empty());
}

TEST_F(E2eTest, RelayErrorFailsEveryPendingBundleWait) {
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    signup("bob");
    bool table_empty_at_hook = false;
    // This hook fills a_in.errors itself and also reads the table from inside the call, which
    // shows that the waits are cleared before the hook runs and not after it.
    alice.on_error = [&](const std::string& reason) {
        a_in.errors.push_back(reason);
        table_empty_at_hook = alice.pending_bundle_fetches() == 0;
    };
    // The error for the unknown user arrives first and fails both waits; bob's
    // bundle then finds no wait.
    auto ghost = start_task(alice._fetch_bundle("nobody-here"));
    // Started before the first task is finished, so that both waits are open when the error
    // arrives. Run one after the other, the second would have no error to share.
    auto real = start_task(alice._fetch_bundle("bob"));
    const std::string ghost_error = error_of([&] { finish(ghost); });
    const std::string real_error = error_of([&] { finish(real); });
    EXPECT_FALSE(ghost_error.empty());
    EXPECT_EQ(real_error, ghost_error);
    // Two waits failed, but the hook is called once per relay error and not once per wait.
    ASSERT_EQ(a_in.errors.size(), 1u);
    EXPECT_EQ(a_in.errors[0], ghost_error);
    EXPECT_TRUE(table_empty_at_hook);
    round_trip(alice, a_in);
    // Bob's bundle has arrived by now and must not have reopened a wait or started a session.
    EXPECT_EQ(alice.pending_bundle_fetches(), 0u);
    EXPECT_TRUE(alice.ratchet_sessions().empty());
}

TEST_F(E2eTest, RefusedRegistrationFailsAtOnceWithTheRelaysReason) {
    Inbox inbox;
    // Built by hand because the test has to change the registration between making the identity
    // and sending it.
    GuiSession s("dora", false, options());
    attach(s, inbox);
    auto registration = s.setup_new_identity(std::string("pw"));
    // Everything else in the registration stays valid, so the refusal can be pinned on this
    // member.
    registration["one_time_prekeys"] = Json::array({"not a key"});
    run_task(s.connect());
    // The relay's "error" ends the wait, long before reply_timeout (10 s).
    QElapsedTimer clock;
    // The time is printed for the reader and not asserted, which keeps a slow machine from failing
    // the test.
    clock.start();
    try {
        run_task(s.register_device(registration));
        // ADD_FAILURE records the failure and lets the checks after the catch still run. An
        // exception of another type is not caught here and fails the test as well.
        ADD_FAILURE() << "a refused registration succeeded";
    } catch (const RegistrationRefusedError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "\"one_time_prekeys\" must hold Base64 X25519 public keys");
    }
    std::cout << "refused registration failed after " << clock.elapsed() << " ms" << std::endl;
    // The answer was the registration's news, not the error hook's.
    EXPECT_TRUE(inbox.errors.empty());
    // A refused device must keep no ID, in memory or on disk, that a later start could mistake for
    // a completed registration.
    EXPECT_FALSE(s.device_id);
    EXPECT_FALSE(fs::exists(s.device_id_path));
    EXPECT_NE(s.link_status().state, LinkState::Connected);
}

} // namespace
} // namespace vesparo::test
