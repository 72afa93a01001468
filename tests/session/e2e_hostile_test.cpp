// Hostile and undecryptable envelopes, replayed first messages and a store
// that cannot be written, through the real relay over TLS: the victim stays
// up, keeps its live session, acks what can never decrypt (once, with a note)
// and acks nothing before it is stored.
#include <algorithm>
#include <deque>

#include "e2e_support.h"

namespace vesparo::test {
namespace {

// Entries with `mine` set are the session's own sent texts, stored under the same peer name, so
// they have to be skipped. What is left keeps the order of the inbox.
std::vector<std::string> texts_from(const Inbox& inbox, const std::string& peer) {
    std::vector<std::string> out;
    for (const auto& t : inbox.texts) {
        if (!t.mine && t.peer == peer) {
            out.push_back(t.text);
        }
    }
    return out;
}

// Looks at the newest text alone, so a caller needs no running count. The wait works because each
// text in a conversation differs: a repeat of the previous one would match before the new one
// arrived. The emptiness check comes first because back() on an empty vector is undefined.
bool last_text_is(const Inbox& inbox, const std::string& peer, const std::string& text) {
    const auto texts = texts_from(inbox, peer);
    return !texts.empty() && texts.back() == text;
}

// A copy of `envelope` under a new ID with one member replaced.
Json altered(Json envelope, const std::string& member, Json value) {
    // Set before the named member, so a caller that passes "envelope_id" itself gets its own value
    // in the end.
    envelope["envelope_id"] = new_envelope_id();
    envelope[member] = std::move(value);
    return envelope;
}

// The envelope's header with `edit` applied to its ratchet header.
Json with_ratchet_header(const Json& envelope, const std::function<void(Json&)>& edit) {
    // The header travels as a string that holds JSON, so an edit means parsing it, changing it and
    // dumping it again. Other members, such as an x3dh_init, are carried over.
    Json header = Json::parse(envelope.at("header").get<std::string>());
    edit(header["ratchet_header"]);
    return altered(envelope, "header", header.dump());
}

// Written out as text so that the depth is exact. Depth 2 gives "x":[[]], and the two enclosing
// objects add two more levels. The brackets balance, so the result is valid JSON at any depth and
// the nesting is what the receiver has to cope with.
std::string deep_header(const std::string& dh_pub, size_t depth) {
    return R"({"ratchet_header":{"dh_pub":")" + dh_pub + R"(","n":0,"x":)" +
           std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST_F(E2eTest, UndecryptableEnvelopesAreAckedOnceAndNoted) {
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    RawPeer mallory(relay_->url(), "mallory");
    mallory.connect_and_register();
    RawPeer trudy(relay_->url(), "trudy");
    trudy.connect_and_register();
    auto [state, init] = mallory.initiate("bob");
    mallory.send(mallory.envelope_for("bob", state, "hello", init));
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    // A copy, taken after "hello" has opened and before the bad envelopes go out, so that the
    // later comparison shows whether one of them moved the session.
    const RatchetState live = bob.ratchet_sessions().at("mallory");

    // Not sent as it stands: it is the template for seven of the cases, each of which spoils one
    // thing in an otherwise genuine message.
    const Json later = mallory.envelope_for("bob", state, "later", std::nullopt);
    const std::string dh_pub =
        Json::parse(later.at("header").get<std::string>())["ratchet_header"]["dh_pub"];
    // One handshake serves both trudy cases. Bob has no session with her, so the first lacks the
    // init he would need, and the second has the init but a spoiled ciphertext.
    auto [trudy_state, trudy_init] = trudy.initiate("bob");
    const std::vector<std::pair<std::string, Json>> cases = {
        {"header is not JSON", altered(later, "header", "{not json")},
        {"header nested 80 000 deep", altered(later, "header", deep_header(dh_pub, 80'000))},
        {"header nested 33 deep", altered(later, "header", deep_header(dh_pub, 33))},
        {"ratchet header with an extra member",
         with_ratchet_header(later, [](Json& h) { h["extra"] = true; })},
        {"ratchet header counter as text",
         with_ratchet_header(later, [](Json& h) { h["n"] = "0"; })},
        {"ratchet header without dh_pub",
         with_ratchet_header(later, [](Json& h) { h.erase("dh_pub"); })},
        {"ciphertext not Base64", altered(later, "ciphertext", "!!!")},
        {"ciphertext altered", mallory.envelope_for("bob", state, "x", std::nullopt, true)},
        {"no session, not a first message",
         trudy.envelope_for("bob", trudy_state, "y", std::nullopt)},
        {"first message that fails", trudy.envelope_for("bob", trudy_state, "z", trudy_init, true)},
    };
    // Each envelope leaves over the connection of the peer that its sender_id names.
    for (const auto& [name, envelope] : cases) {
        (envelope.at("sender_id") == "trudy" ? trudy : mallory).send(envelope);
    }
    // Waits with >= so that a surplus note ends the wait too; the exact comparison below then
    // fails on it.
    ASSERT_TRUE(wait_until([&] { return b_in.undecryptable.size() >= cases.size(); }));
    // A note shows that bob gave up on an envelope, not that he acked it. The relay's empty queue
    // shows the ack, and it has to be seen before bob is closed further down.
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    std::vector<std::string> expected;
    for (const auto& [name, envelope] : cases) {
        expected.push_back(envelope.at("sender_id").get<std::string>());
    }
    // Two senders: the relay may interleave their envelopes.
    std::vector<std::string> noted = b_in.undecryptable;
    // With both lists sorted, the comparison ignores order but still counts notes per sender:
    // eight for mallory and two for trudy.
    std::sort(noted.begin(), noted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(noted, expected);
    EXPECT_EQ(bob.ratchet_sessions().at("mallory"), live);
    // The first message that failed must not leave a half-made session behind.
    EXPECT_TRUE(bob.ratchet_sessions().find("trudy") == bob.ratchet_sessions().end());

    // "later" and the spoiled "x" came from the same sending state and were not opened, so this
    // text reaches bob with a gap before it.
    mallory.send(mallory.envelope_for("bob", state, "still here", std::nullopt));
    ASSERT_TRUE(wait_until([&] { return last_text_is(b_in, "mallory", "still here"); }));
    // Checks the other direction as well: mallory opens the reply with the state that has been in
    // use since "hello".
    send(bob, "mallory", "hi");
    ASSERT_TRUE(wait_until([&] { return !mallory.envelopes.empty(); }));
    EXPECT_EQ(RawPeer::open(state, mallory.envelopes.back()), "hi");

    // Nothing comes back after a restart: each was acked.
    close(bob);
    Inbox b2_in;
    GuiSession& bob2 = login("bob", &b2_in);
    // The round trip gives leftovers a chance to arrive first; without it the empty lists below
    // would prove little.
    round_trip(bob2, b2_in);
    EXPECT_TRUE(b2_in.undecryptable.empty());
    EXPECT_TRUE(b2_in.texts.empty());
}

TEST_F(E2eTest, MessageOfADroppedChainIsAckedAndNoted) {
    Inbox b_in;
    GuiSession& bob = signup("bob", &b_in);
    RawPeer mallory(relay_->url(), "mallory");
    mallory.connect_and_register();
    auto [old_state, old_init] = mallory.initiate("bob");
    mallory.send(mallory.envelope_for("bob", old_state, "old life", old_init));
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    // Encrypted under the first session but held back until the second one has taken its place.
    const Json stale = mallory.envelope_for("bob", old_state, "stale", std::nullopt);

    auto [state, init] = mallory.initiate("bob");
    mallory.send(mallory.envelope_for("bob", state, "new life", init));
    // "stale" may go out only after this, because the second session must be in place at bob's
    // before a message of the first can count as undecryptable.
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    const RatchetState live = bob.ratchet_sessions().at("mallory");
    mallory.send(stale);
    ASSERT_TRUE(wait_until([&] { return b_in.undecryptable.size() == 1; }));
    EXPECT_EQ(b_in.undecryptable, std::vector<std::string>{"mallory"});
    EXPECT_EQ(bob.ratchet_sessions().at("mallory"), live);
    ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
    // The new session must still open texts after the stale one was turned down.
    mallory.send(mallory.envelope_for("bob", state, "on", std::nullopt));
    ASSERT_TRUE(wait_until([&] { return last_text_is(b_in, "mallory", "on"); }));
}

// What has happened between the peers before the repeat arrives. The first three resend the
// original first message under a new ID; SpentPrekey starts a new handshake from the bundle that
// was already used.
enum class Replay { BeforeReply, AfterReply, AfterRestart, SpentPrekey };

TEST_F(E2eTest, ReplayedFirstMessageNeverReplacesTheSession) {
    const std::vector<std::pair<std::string, Replay>> cases = {
        {"copy-before-reply", Replay::BeforeReply},
        {"copy-after-reply", Replay::AfterReply},
        {"copy-after-restart", Replay::AfterRestart},
        {"new-base-key-spent-prekey", Replay::SpentPrekey},
    };
    // A deque because sessions and `in` hold pointers to its elements: emplace_back leaves
    // existing elements where they are, while a vector could move them.
    std::deque<Inbox> inboxes(1);
    // A pointer, since the restart case goes on with another session object.
    GuiSession* bob = &signup("bob", &inboxes.back());
    for (const auto& [name, replay] : cases) {
        SCOPED_TRACE(name);
        Inbox* in = &inboxes.back();
        RawPeer m(relay_->url(), name);
        m.connect_and_register();
        auto [state, init] = m.initiate("bob");
        // Kept so that the SpentPrekey case can start again from the same bundle instead of
        // fetching a fresh one.
        const PrekeyBundle bundle = m.bundles.back();
        const Json first = m.envelope_for("bob", state, "one", init);
        m.send(first);
        ASSERT_TRUE(wait_until([&] { return last_text_is(*in, name, "one"); }));
        if (replay == Replay::AfterReply || replay == Replay::AfterRestart) {
            send(*bob, name, "reply");
            ASSERT_TRUE(wait_until([&] { return !m.envelopes.empty(); }));
            EXPECT_EQ(RawPeer::open(state, m.envelopes.back()), "reply");
            m.send(m.envelope_for("bob", state, "two", std::nullopt)); // a new ratchet step
            ASSERT_TRUE(wait_until([&] { return last_text_is(*in, name, "two"); }));
        }
        if (replay == Replay::AfterRestart) {
            close(*bob);
            in = &inboxes.emplace_back();
            // The new session reports to an empty inbox, so the checks that follow see just what
            // arrives after the restart.
            bob = &login("bob", in);
            round_trip(*bob, *in);
        }
        // Everything sent so far must be acked first, or the queue check after the repeat could
        // not be tied to it.
        ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));
        const RatchetState live = bob->ratchet_sessions().at(name);
        // The inbox is shared between cases, so notes add up. The second case goes from 1 to 2,
        // while the third starts at 0 again in its new inbox.
        const size_t notes = in->undecryptable.size();

        // Header and ciphertext stay as they were, so bob has to recognise the repeat by its
        // content and not by its ID.
        Json attack = altered(first, "envelope_id", new_envelope_id());
        if (replay == Replay::SpentPrekey) {
            auto [other, other_init] = m.initiate_with(bundle);
            attack = m.envelope_for("bob", other, "again", other_init);
        }
        m.send(attack);
        ASSERT_TRUE(wait_until([&] { return in->undecryptable.size() == notes + 1; }));
        EXPECT_EQ(in->undecryptable.back(), name);
        EXPECT_EQ(bob->ratchet_sessions().at(name), live);
        ASSERT_TRUE(wait_until([&] { return queued_for(home / "relay.db", "bob") == 0; }));

        m.send(m.envelope_for("bob", state, "still", std::nullopt));
        ASSERT_TRUE(wait_until([&] { return last_text_is(*in, name, "still"); }));
        // In the two cases with a reply, m already holds an envelope, so the wait needs a starting
        // count; otherwise the old "reply" would satisfy it.
        const size_t seen = m.envelopes.size();
        send(*bob, name, "back");
        ASSERT_TRUE(wait_until([&] { return m.envelopes.size() > seen; }));
        EXPECT_EQ(RawPeer::open(state, m.envelopes.back()), "back");
    }
    // Summed over both inboxes: the first saw three peers establish a session and the one made at
    // the restart saw the fourth.
    size_t established = 0;
    for (const Inbox& in : inboxes) {
        established += in.established.size();
    }
    EXPECT_EQ(established, cases.size()); // one session per peer, never replaced
}

TEST_F(E2eTest, UnwritableStoreShowsTextsAndAcksAndSendsOnlyOnceStored) {
    // Short enough that the 400 ms pause below leaves room for about eight tries.
    save_retry_delay = 50ms;
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    const fs::path db = home / "relay.db";
    send(alice, "bob", "one");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    // "one" must be acked while the store still works, or the count of 2 below would be 3.
    ASSERT_TRUE(wait_until([&] { return queued_for(db, "bob") == 0; }));

    // A folder where the sessions file goes: every write fails, also as root.
    const fs::path store = bob.store().sessions_path();
    // The file has to go first, since a directory cannot be created under a name that a file
    // holds.
    fs::remove(store);
    fs::create_directory(store);
    send(alice, "bob", "two");
    send(alice, "bob", "three");
    ASSERT_TRUE(wait_for_texts(b_in, 3)); // shown at once
    std::vector<DeliveryUpdate> bob_updates;
    bob.on_delivery = [&](const DeliveryUpdate& u) { bob_updates.push_back(u); };
    // Encrypted only once the state it advances can be stored with it.
    send(bob, "alice", "waits for the store");
    // The condition never holds, so this is a pause of fixed length and its result is ignored.
    wait_until([] { return false; }, 400ms); // several failed retries
    // "two" and "three" are on screen already, yet stay queued at the relay because the state that
    // opened them is not on disk.
    EXPECT_EQ(queued_for(db, "bob"), 2);
    EXPECT_TRUE(a_in.received_texts().empty());
    EXPECT_TRUE(bob_updates.empty()); // pending, not failed

    // fs::remove takes only an empty directory, so it would throw here if a failed write had left
    // something inside.
    fs::remove(store);
    ASSERT_TRUE(wait_until([&] { return queued_for(db, "bob") == 0; }));
    ASSERT_TRUE(wait_for_texts(a_in, 1));
    ASSERT_TRUE(wait_until([&] { return bob_updates.size() == 1; }));
    EXPECT_EQ(bob_updates[0].state, DeliveryState::Sent);
    ASSERT_TRUE(fs::is_regular_file(store));
    // A second store object reads the file from disk with bob's password, so the comparison is
    // between what was written and what the live session holds in memory.
    SessionStore reread(store, bob.store().salt_path());
    reread.unlock("pw-bob");
    EXPECT_EQ(reread.load().at("alice"), bob.ratchet_sessions().at("alice"));
    // Each text appears once, although saving was retried after the texts were shown.
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"one", "two", "three"}));

    close(bob);
    Inbox b2_in;
    GuiSession& bob2 = login("bob", &b2_in);
    round_trip(bob2, b2_in);
    EXPECT_TRUE(b2_in.texts.empty()); // nothing was left to deliver again
    send(alice, "bob", "four");
    ASSERT_TRUE(wait_for_texts(b2_in, 1));
    EXPECT_EQ(b2_in.received_texts(), std::vector<std::string>{"four"});
    // Sending after the restart shows that the stored state covers bob's own direction too, not
    // just receiving.
    send(bob2, "alice", "after");
    ASSERT_TRUE(wait_for_texts(a_in, 2));
    EXPECT_EQ(a_in.received_texts(), (std::vector<std::string>{"waits for the store", "after"}));
}

} // namespace
} // namespace vesparo::test
