// Hostile input against the real relay process over TLS: after every case the
// relay is alive and another user's registration and queued envelopes are intact.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "relay_harness.h"
#include "relay_store.h"

namespace vesparo::test {
namespace {

// Writes the opening brackets and then the same number of closing ones, so deep_array(2) is [[]].
// The text is valid JSON at any depth, which leaves the nesting as the only ground for a refusal.
std::string deep_array(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// deep_object(2) gives {"a":{"a":1}}. The innermost value must be there, or the text would be
// refused as malformed rather than as too deep.
std::string deep_object(int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i)
        s += R"({"a":)";
    return s + "1" + std::string(levels, '}');
}

// A send_message frame from alice to bob whose envelope member `member` is `raw`.
std::string envelope_with(const std::string& member, const std::string& raw) {
    // The member is taken out, the closing brace cut off and the raw text appended in its place,
    // so `raw` never passes through ojson here. That allows values ojson might not build or dump,
    // such as 80000 nested arrays or half a surrogate pair. The replaced member ends up last, and
    // the final two braces close the envelope and the frame. At least one other member has to
    // remain, since the appended text starts with a comma.
    ojson env = make_envelope("alice", "bob", "x");
    env.erase(member);
    std::string text = env.dump();
    text.pop_back();
    return R"({"type":"send_message","envelope":)" + text + ",\"" + member + "\":" + raw + "}}";
}

// Any frame with `member` set to `raw`.
std::string frame_with(const ojson& base, const std::string& member, const std::string& raw) {
    // Works like envelope_with, but on the top level of the frame, so a single brace closes it.
    // The copy keeps `base` usable for further cases.
    ojson f = base;
    f.erase(member);
    std::string text = f.dump();
    text.pop_back();
    return text + ",\"" + member + "\":" + raw + "}";
}

// Each test calls start() itself instead of relying on SetUp, because the relay options differ
// from test to test. Members are destroyed in reverse order, so the relay object goes before the
// temporary directory that holds its database.
class RelayHostile : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    // The keys of alice, bob and carol, in that order. They are kept for the whole test because
    // login() has to prove the same identity that start() registered.
    TestIdentity a = TestIdentity::make(3), b = TestIdentity::make(3), c = TestIdentity::make(3);
    ojson victim_env; // queued for bob by carol before the attack

    // Leaves three registered users and one queued envelope. Bob's client is a temporary that ends
    // with its statement, so he is offline when carol writes to him and her envelope has to wait
    // in the queue.
    void start(const QStringList& extra = {}) {
        relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db", extra);
        TestClient(*relay).hello_register("bob", b);
        TestClient carol(*relay);
        carol.hello_register("carol", c);
        victim_env = make_envelope("carol", "bob", "before the attack");
        carol.send(ojson{{"type", "send_message"}, {"envelope", victim_env}});
        // The reply confirms that the relay has taken the envelope, so a later loss can be blamed
        // on the test's own traffic.
        ASSERT_EQ(carol.sync(), sent_replies({victim_env}));
        TestClient(*relay).hello_register("alice", a);
    }
    // Opens a further connection for a user who is already registered with exactly these keys. The
    // caller owns the client and can drop it to disconnect.
    std::unique_ptr<TestClient> login(const std::string& user, const TestIdentity& id) {
        auto cl = std::make_unique<TestClient>(*relay);
        cl->hello_auth(user, id);
        return cl;
    }
    // The relay runs, bob can still prove his identity and carol's envelope waits for him.
    void expect_intact() {
        // Bob never acks here, so the envelope stays queued and the check can be repeated after
        // every case. It has to be the first message because it was queued before anything the
        // tests send. A test in which bob acks this envelope, or in which it expires, can't use
        // this check afterwards.
        ASSERT_TRUE(relay->running());
        auto bob = login("bob", b);
        auto msgs = bob->sync();
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs[0]["type"], "incoming_message");
        EXPECT_EQ(msgs[0]["envelope"], victim_env);
    }
    // Keeps the envelopes in the order they arrived and drops all other frames. A frame without a
    // type counts as another frame instead of raising an error.
    static std::vector<ojson> incoming(const std::vector<ojson>& frames) {
        std::vector<ojson> out;
        for (const auto& f : frames)
            if (f.value("type", "") == "incoming_message")
                out.push_back(f["envelope"]);
        return out;
    }
};

// One table row: the label shown on failure, the exact text to send, and the full reason expected
// in the error frame.
struct HostileFrame {
    std::string name;
    std::string frame;
    std::string reason;
};

TEST_F(RelayHostile, HostileFramesAreRefusedAndHarmNobody) {
    start();
    const std::string too_deep = "JSON nested deeper than 32 levels";
    std::vector<HostileFrame> cases;
    // Nine members with two shapes each make 18 cases. Even members that must be strings are
    // expected to fail on depth, so the nesting check has to come before the checks of member
    // types. An array case nests 80000 levels in 160000 bytes, an object case 30000 levels in
    // 180001 bytes.
    for (const char* m :
         {"envelope_id", "sender_id", "recipient_id", "sender_device_id", "recipient_device_id",
          "ciphertext", "header", "is_prekey_message", "extra"}) {
        cases.push_back({std::string("deep array in envelope.") + m,
                         envelope_with(m, deep_array(80000)), too_deep});
        cases.push_back({std::string("deep object in envelope.") + m,
                         envelope_with(m, deep_object(30000)), too_deep});
    }
    // The frames used as a base are well formed and name alice, who sends them, as the caller.
    // Only the replaced member can be the cause of a refusal.
    const ojson rtc{
        {"type", "rtc_offer"}, {"to_user", "bob"}, {"from_user", "alice"}, {"payload", "p"}};
    const ojson answer{
        {"type", "rtc_answer"}, {"to_user", "bob"}, {"from_user", "alice"}, {"payload", "p"}};
    const ojson reg = a.register_msg("alice");
    const ojson bio{{"type", "update_profile"}, {"bio", "b"}};
    const ojson group{{"type", "create_group"}, {"name", "g"}};
    const ojson search{{"type", "search_users"}, {"query", "b"}};
    cases.push_back(
        {"deep rtc_offer payload", frame_with(rtc, "payload", deep_array(80000)), too_deep});
    cases.push_back(
        {"deep rtc_answer member", frame_with(answer, "extra", deep_object(30000)), too_deep});
    cases.push_back({"deep one_time_prekeys",
                     frame_with(reg, "one_time_prekeys", deep_array(80000)), too_deep});
    cases.push_back({"deep bio", frame_with(bio, "bio", deep_array(80000)), too_deep});
    cases.push_back({"deep group name", frame_with(group, "name", deep_object(30000)), too_deep});
    // Huge arrays of the wrong kind.
    std::string zeros = "[0";
    // Gives an array of 60001 zeros in 120003 bytes. It is only one level deep, so it passes the
    // nesting limit and has to be caught by the check of the member's type.
    for (int i = 0; i < 60000; ++i)
        zeros += ",0";
    zeros += "]";
    cases.push_back({"huge one_time_prekeys", frame_with(reg, "one_time_prekeys", zeros),
                     "\"one_time_prekeys\" must hold Base64 X25519 public keys"});
    cases.push_back({"huge envelope_id", envelope_with("envelope_id", zeros),
                     "\"envelope_id\" must be a string"});
    cases.push_back(
        {"huge query", frame_with(search, "query", zeros), "\"query\" must be a string"});
    // Lone surrogates are not text.
    cases.push_back({"lone high surrogate in ciphertext",
                     envelope_with("ciphertext", R"("\ud800")"), "malformed JSON"});
    // The raw string literal keeps the backslash, so the escape travels as plain characters and it
    // is the relay's parser that meets the unpaired half.
    cases.push_back({"lone low surrogate in envelope_id",
                     envelope_with("envelope_id", R"("\udc00x")"), "malformed JSON"});
    cases.push_back({"lone surrogate in rtc payload", frame_with(rtc, "payload", R"("a\ud800b")"),
                     "malformed JSON"});

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new connection for each case keeps replies apart, so exactly one frame can be
        // demanded.
        auto alice = login("alice", a);
        alice->send_raw(QString::fromStdString(tc.frame));
        auto got = alice->sync();
        // One error and nothing more: the sync after the hostile frame still works, so the refusal
        // doesn't cost alice her connection.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (ojson{{"type", "error"}, {"reason", tc.reason}}));
        expect_intact();
    }
    // Nesting within the limit is carried unchanged.
    auto alice = login("alice", a);
    // `env` stays without the extra member and is used to predict the reply, while `text` is what
    // really goes out.
    ojson env = make_envelope("alice", "bob", "nested");
    std::string text = env.dump();
    text.pop_back();
    text += R"(,"extra":)" + deep_array(20) + "}";
    alice->send_raw(QString::fromStdString(R"({"type":"send_message","envelope":)" + text + "}"));
    EXPECT_EQ(alice->sync(), sent_replies({env}));
    auto bob = login("bob", b);
    auto envs = incoming(bob->sync());
    // Carol's envelope and this one. A third would mean that one of the refused frames had been
    // queued after all.
    ASSERT_EQ(envs.size(), 2u);
    // Comparing the dump with the sent text also covers member order and the nested value. The 20
    // arrays sit inside the envelope and the frame, which makes 22 levels, below the limit of 32.
    EXPECT_EQ(envs[1].dump(), text);
}

// A label and a function that sends a single frame, so that the loop below can repeat any kind of
// frame until the relay closes the connection.
struct Flood {
    const char* name;
    std::function<void(TestClient&)> send_one;
};

TEST_F(RelayHostile, FloodsSpendTheRequestBudgetAndEndInAClose) {
    start({"--max-requests-per-second", "5"});
    // None of these is an ordinary well-formed request, yet each must be charged like one.
    // Otherwise a client could send them without end at no cost to its budget.
    const std::vector<Flood> floods = {
        {"binary frames", [](TestClient& t) { t.send_binary(QByteArray(10, 'x')); }},
        // Starts like an ack but parses as list_groups (the last "type" wins).
        {"disguised as ack",
         [](TestClient& t) { t.send_raw(R"({"type":"ack","type":"list_groups"})"); }},
        {"malformed text", [](TestClient& t) { t.send_raw("{"); }},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        auto alice = login("alice", a);
        // The bound of 300 ends the loop even if the relay never closes. At 5 requests a second,
        // 300 frames sent in one go are far beyond the budget.
        for (int i = 0; i < 300 && !alice->closed(); ++i)
            f.send_one(*alice);
        // The close may arrive only after the last send, so the test waits for it instead of
        // checking closed() once.
        EXPECT_TRUE(alice->wait_closed());
        // Bob signs in straight after the flood, which shows that alice's spent budget is not
        // charged to him.
        expect_intact();
    }
}

TEST_F(RelayHostile, AcksWrittenInAnyKeyOrderUseTheAckBudget) {
    start({"--max-requests-per-second", "10"});
    {
        auto alice = login("alice", a);
        // 85 envelopes stay below the default limit of 200 per sender and, together with carol's,
        // fit into one page of 100. Bob therefore receives them all before he has acked anything.
        for (int i = 0; i < 85; ++i)
            alice->send(
                ojson{{"type", "send_message"}, {"envelope", make_envelope("alice", "bob", "m")}});
        // 85 sends at 10 a second: wait out the refusals by resending what was refused.
        // Every send gets one answer, so the refusals are counted among exactly that many.
        auto refusals_among = [&](int answers) {
            // The comparison adds 1 for each refusal. An answer that doesn't come is not counted
            // here, but a send lost that way would show up in the count of 86 below.
            int n = 0;
            for (int i = 0; i < answers; ++i)
                if (auto m = alice->next())
                    n += m->value("reason", "") == "rate limit exceeded";
            return n;
        };
        int refused = refusals_among(85);
        // At 10 requests a second, a pause of 500 ms makes room for about 5 sends, so 40 rounds
        // allow about 200, well over the 85 needed. Each resend builds a new envelope, as only the
        // number that gets through matters.
        for (int round = 0; refused > 0 && round < 40; ++round) {
            spin_for(500);
            const int again = refused;
            for (int i = 0; i < again; ++i)
                alice->send(ojson{{"type", "send_message"},
                                  {"envelope", make_envelope("alice", "bob", "m")}});
            refused = refusals_among(again);
        }
        ASSERT_EQ(refused, 0);
    }
    auto bob = login("bob", b);
    auto envs = incoming(bob->sync());
    // Alice's 85 and the one carol queued in start().
    ASSERT_EQ(envs.size(), 86u);
    for (auto& e : envs) // "type" last: not the text prefix an ack used to be recognized by
        bob->send_raw(QString::fromStdString(
            ojson{{"envelope_id", e["envelope_id"]}, {"type", "ack"}}.dump()));
    // 86 acks at once are far more than 10 requests a second would allow, so the absence of
    // refusals shows that they are counted separately.
    for (auto& m : bob->sync())
        EXPECT_NE(m.value("reason", ""), "rate limit exceeded");
    // Silence alone could also mean that the acks were ignored. An empty queue at the next sign-in
    // proves that each one took effect.
    auto again = login("bob", b);
    EXPECT_TRUE(incoming(again->sync()).empty());
}

TEST_F(RelayHostile, JunkFromOneSenderLeavesRoomForOthers) {
    // The request rate is set out of the way, so that only the limit on queued envelopes can
    // refuse anything.
    start({"--max-requests-per-second", "100000"});
    constexpr int JUNK = 1000;
    {
        auto mallory = std::make_unique<TestClient>(*relay);
        mallory->hello_register("mallory", TestIdentity::make(1));
        for (int i = 0; i < JUNK; ++i)
            mallory->send(ojson{{"type", "send_message"},
                                {"envelope", make_envelope("mallory", "bob", "junk")}});
        int refused = 0;
        auto frames = mallory->sync();
        // The first 200 are stored, and the remaining 800 must each be refused with the reason
        // below. Together that accounts for all 1000.
        EXPECT_EQ(take_sent(frames).size(), 200u);
        for (auto& m : frames)
            refused +=
                m.value("reason", "") == "too many of your envelopes are queued for this recipient";
        EXPECT_EQ(refused, JUNK - 200);
    }
    auto carol = login("carol", c);
    ojson text = make_envelope("carol", "bob", "still gets through");
    carol->send(ojson{{"type", "send_message"}, {"envelope", text}});
    // The limit counts per sender: carol already has one envelope waiting for bob, and mallory's
    // full share takes nothing from hers.
    ASSERT_EQ(carol->sync(), sent_replies({text}));
    // bob reads page after page, acking everything, until carol's text arrives.
    auto bob = login("bob", b);
    bool found = false;
    // The queue holds carol's first envelope, 200 of junk and her text, 202 in all, so the text
    // comes on the third page of 100. The acks are needed because the relay holds back further
    // pages until enough of the earlier ones are acked.
    for (int page = 0; page < 10 && !found; ++page) {
        auto envs = incoming(bob->drain(500));
        for (auto& e : envs) {
            found = found || e == text;
            bob->send(ojson{{"type", "ack"}, {"envelope_id", e["envelope_id"]}});
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(relay->running());
}

TEST_F(RelayHostile, QueuedEnvelopesGoOutInPagesAsTheyAreAcked) {
    // 250 envelopes from alice would exceed the default of 200 per sender, hence the higher limit.
    // With carol's there are 251, which go out as 100, 100 and 51.
    start({"--max-requests-per-second", "100000", "--max-queued-per-sender", "1000"});
    {
        auto alice = login("alice", a);
        std::vector<ojson> envs;
        for (int i = 0; i < 250; ++i) {
            envs.push_back(make_envelope("alice", "bob", "m"));
            alice->send(ojson{{"type", "send_message"}, {"envelope", envs.back()}});
        }
        ASSERT_EQ(alice->sync(), sent_replies(envs));
    }
    auto bob = login("bob", b);
    auto first = incoming(bob->drain(500));
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(first[0], victim_env);
    for (int i = 0; i < 40; ++i) // not enough for the next page
        bob->send(ojson{{"type", "ack"}, {"envelope_id", first[i]["envelope_id"]}});
    // 60 envelopes are still unacked at this point, too many for the relay to send more.
    EXPECT_TRUE(incoming(bob->drain(500)).empty());
    for (int i = 40; i < 60; ++i)
        bob->send(ojson{{"type", "ack"}, {"envelope_id", first[i]["envelope_id"]}});
    // With 60 acks in, 40 are outstanding and the next page follows. The test only fixes that the
    // turning point lies after 40 acks and no later than 60.
    auto second = incoming(bob->drain(500));
    ASSERT_EQ(second.size(), 100u);
    for (int i = 60; i < 100; ++i)
        bob->send(ojson{{"type", "ack"}, {"envelope_id", first[i]["envelope_id"]}});
    for (auto& e : second)
        bob->send(ojson{{"type", "ack"}, {"envelope_id", e["envelope_id"]}});
    // Acking the other 40 of the first page and all of the second leaves 251 - 200 = 51 envelopes.
    auto third = incoming(bob->drain(500));
    EXPECT_EQ(third.size(), 51u);
    // Once the backlog is out, new envelopes arrive live.
    auto alice = login("alice", a);
    // The 51 of the last page are still unacked, so live delivery doesn't wait for acks once
    // nothing is left in the backlog.
    ojson live = make_envelope("alice", "bob", "live");
    alice->send(ojson{{"type", "send_message"}, {"envelope", live}});
    auto got = bob->next_of("incoming_message");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["envelope"], live);
}

TEST_F(RelayHostile, ExpiredEnvelopesAreDeletedAndNeverDelivered) {
    // 0.00002 days times 86400 seconds is 1.728 seconds. The wait of 3.5 seconds is about twice
    // that. expect_intact() can't be used in this test, since carol's envelope is meant to
    // disappear.
    start({"--queue-expiry-days", "0.00002"}); // under two seconds
    spin_for(3500);
    auto bob = login("bob", b);
    EXPECT_TRUE(incoming(bob->sync()).empty());
    EXPECT_NE(relay->output().find("expired"), std::string::npos);
    auto alice = login("alice", a);
    ojson fresh = make_envelope("alice", "bob", "fresh");
    alice->send(ojson{{"type", "send_message"}, {"envelope", fresh}});
    // Bob is already connected when alice sends, so the envelope reaches him at once and its short
    // lifetime doesn't get in the way.
    auto got = bob->next_of("incoming_message");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)["envelope"], fresh);
}

TEST_F(RelayHostile, IdleAndHalfOpenConnectionsDoNotLockOutHonestClients) {
    // All connections come from one address, so the cap is raised well above the 70 silent ones.
    // This leaves the handshake timeout as the only thing that can cut them.
    start({"--max-connections-per-address", "1000", "--handshake-timeout", "2"});
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 60; ++i)
        idle.push_back(idle_tcp(*relay));
    // Half a TLS ClientHello, then silence.
    const QByteArray half_hello =
        QByteArray::fromHex("160301020001000200fc0303") + QByteArray(20, 'r');
    // With these ten there are two kinds of silence: peers that never start the handshake and
    // peers that stop in the middle of it. The timeout has to cover both.
    for (int i = 0; i < 10; ++i)
        idle.push_back(idle_tcp(*relay, half_hello));
    // This client connects while the 70 silent sockets are still open, so their handshakes must
    // not hold up its own.
    TestClient honest(*relay);
    ASSERT_TRUE(honest.connected());
    honest.hello_register("dave", TestIdentity::make(1));
    // The silent ones are cut once the handshake time is up.
    EXPECT_TRUE(spin_until(
        [&] {
            // True only once every socket has been cut. The 10 seconds allowed are five times the
            // handshake timeout.
            return std::all_of(idle.begin(), idle.end(), [](auto& s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            });
        },
        10000));
    // The honest client has been connected for longer than the timeout by now, so the limit must
    // stop applying when the handshake is done.
    EXPECT_FALSE(honest.closed());
    expect_intact();
}

TEST_F(RelayHostile, PerAddressCapHoldsUntilIdleConnectionsAreCut) {
    start({"--max-connections-per-address", "5", "--handshake-timeout", "1"});
    spin_for(300); // the set-up connections are gone
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Five silent sockets use up the whole cap, so the next connection is one too many.
    for (int i = 0; i < 5; ++i)
        idle.push_back(idle_tcp(*relay));
    // Gives the relay time to accept the five. The pause has to stay well below the handshake
    // timeout of one second, or places would be free again before the sixth client tries.
    spin_for(200);
    {
        TestClient refused(*relay);
        EXPECT_FALSE(refused.connected());
    }
    EXPECT_TRUE(spin_until(
        [&] {
            return std::all_of(idle.begin(), idle.end(), [](auto& s) {
                return s->state() == QAbstractSocket::UnconnectedState;
            });
        },
        10000));
    spin_for(200);
    // This check needs a new connection from the same address, so it also shows that the cut
    // sockets have given their places back.
    expect_intact();
}

TEST_F(RelayHostile, AReaderThatNeverReadsIsClosed) {
    start({"--max-requests-per-second", "100000", "--max-unsent-bytes", "3000000"});
    // A raw client is used because it can stop reading while its connection stays open.
    RawWsClient erin(*relay);
    ASSERT_TRUE(erin.upgraded());
    const TestIdentity e = TestIdentity::make(1);
    erin.send_text(ojson{{"type", "hello"}, {"user_id", "erin"}}.dump());
    erin.send_text(e.register_msg("erin").dump());
    erin.stop_reading();
    auto alice = login("alice", a);
    const std::string big(75000, 'x');
    // 40 texts of 75000 bytes already make the 3000000 bytes allowed. The many further sends are
    // there because socket buffers take up part of the data before it counts as unsent in the
    // relay.
    for (int i = 0; i < 200 && relay->output().find("does not read") == std::string::npos; ++i) {
        alice->send(
            ojson{{"type", "send_message"}, {"envelope", make_envelope("alice", "erin", big)}});
        // Alice reads her own replies after every tenth send, so that she doesn't become a client
        // that never reads.
        if (i % 10 == 9)
            alice->sync();
    }
    EXPECT_TRUE(spin_until(
        [&] { return relay->output().find("the client does not read") != std::string::npos; },
        10000));
    expect_intact();
    // erin's envelopes are still queued and come in pages when she reads again.
    auto again = login("erin", e);
    // Closing the connection must not cost erin her messages: without an ack they stay queued for
    // the next sign-in.
    EXPECT_FALSE(incoming(again->drain(3000)).empty()) << relay->output();
}

TEST_F(RelayHostile, CallOffersHaveTheirOwnSmallRate) {
    start();
    // Bob has to be online, since an offer to an absent user gets an error of another kind. The
    // sync takes carol's envelope out of the way.
    auto bob = login("bob", b);
    bob->sync();
    auto alice = login("alice", a);
    for (int i = 0; i < 10; ++i)
        alice->send(ojson{
            {"type", "rtc_offer"}, {"to_user", "bob"}, {"from_user", "alice"}, {"payload", "p"}});
    int refused = 0;
    for (auto& m : alice->sync())
        refused += m.value("reason", "") == "rate limit exceeded";
    int offers = 0;
    for (auto& m : bob->drain(300))
        offers += m.value("type", "") == "rtc_offer";
    // Every offer is either passed on or refused, so none may vanish without an answer.
    EXPECT_EQ(offers + refused, 10);
    // An upper bound instead of an exact number, because how many get through can depend on how
    // long the burst takes.
    EXPECT_LE(offers, 4);
    // Other requests keep their own budget.
    alice->send(ojson{
        {"type", "rtc_answer"}, {"to_user", "bob"}, {"from_user", "alice"}, {"payload", "p"}});
    // A forwarded signal brings the sender no reply, so silence means that the answer was accepted
    // although the offers were just being refused.
    EXPECT_TRUE(alice->sync().empty());
}

TEST_F(RelayHostile, RegistrationsPerAddressAreLimited) {
    start({"--max-registrations-per-address", "3"}); // bob, carol and alice used them
    TestClient dave(*relay);
    dave.send(ojson{{"type", "hello"}, {"user_id", "dave"}});
    dave.send(TestIdentity::make(1).register_msg("dave"));
    // The two frames are answered in order: the hello finds no such user, and only then is the
    // registration refused.
    dave.expect("not_registered");
    EXPECT_EQ(dave.expect("error")["reason"],
              "too many registrations from this address; try again later");
    // Bob signs in from the same address, so the limit counts new registrations and not sign-ins.
    expect_intact();
}

TEST_F(RelayHostile, NewUserIdsAreCheckedAndComparedInNfc) {
    start();
    const std::string hidden = "invisible or text-direction character";
    const std::string control = "control character or line break";
    // Each ID is paired with a part of the reason it must produce. A hex escape takes in all hex
    // digits that follow, so the letter after one must not be such a digit; x is not. The last ID
    // is one byte over the limit of 64.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"line\nbreak", control}, {"tab\tx", control},
        {"nul\x01x", control},    {"del\x7fx", control},
        {"c1\xc2\x85x", control}, {"zw\u200bsp", hidden},
        {"zwj\u200dx", hidden},   {"wj\u2060x", hidden},
        {"\ufeffbom", hidden},    {"rlo\u202ex", hidden},
        {"lre\u202ax", hidden},   {"isolate\u2066x", hidden},
        {"pdi\u2069x", hidden},   {"lrm\u200ex", hidden},
        {"rlm\u200fx", hidden},   {"alm\u061cx", hidden},
        {"ls\u2028x", hidden},    {std::string(65, 'x'), "longer than 64 bytes"},
    };
    for (const auto& [id, says] : bad) {
        // Dumping the ID as JSON escapes its line break, which keeps the trace on one line.
        SCOPED_TRACE(ojson(id).dump());
        TestClient t(*relay);
        t.send(ojson{{"type", "hello"}, {"user_id", id}});
        t.send(TestIdentity::make(1).register_msg(id));
        // The hello treats a forbidden ID like any unknown user. The refusal comes with the
        // registration.
        t.expect("not_registered");
        ojson err = t.expect("error");
        EXPECT_NE(err.value("reason", "").find(says), std::string::npos) << err.dump();
    }
    // "zoë" written decomposed is stored composed, and found in either form.
    const std::string decomposed = "zoe\xcc\x88", composed = "zo\xc3\xab";
    // The two spellings look the same but differ in bytes: the decomposed one has five, the
    // composed one four.
    const TestIdentity z = TestIdentity::make(1);
    TestClient(*relay).hello_register(decomposed, z);
    for (const auto& form : {composed, decomposed}) {
        auto t = login(form, z);
        EXPECT_TRUE(t->sync().empty());
        TestClient dup(*relay);
        dup.send(ojson{{"type", "hello"}, {"user_id", form}});
        // A challenge instead of not_registered shows that the relay found the existing user under
        // this spelling.
        EXPECT_EQ(dup.expect("auth_challenge").value("type", ""), "auth_challenge");
    }
    auto alice = login("alice", a);
    alice->send(ojson{{"type", "search_users"}, {"query", "zo"}});
    // The ID was registered decomposed, so getting it back composed shows which form was stored.
    EXPECT_EQ(alice->expect("search_results")["results"][0]["id"], composed);
    expect_intact();
}

// Doesn't use the fixture, because the old record has to be in the database before the relay
// starts for the first time.
TEST(RelayUserIds, RecordsStoredBeforeNormalizationKeepWorking) {
    QTemporaryDir dir;
    const std::string legacy = "zoe\xcc\x88", composed = "zo\xc3\xab";
    const TestIdentity z = TestIdentity::make(1), a = TestIdentity::make(1);
    {
        auto store =
            open_relay_store(db_location((dir.path() + "/relay.db").toStdString()), SyncMode::Full);
        // Writing straight to the store puts the decomposed ID in the database, which a
        // registration through the relay would have stored composed.
        store->create_user(
            legacy, "00",
            {b64(z.x_pub), b64(z.ed_pub), b64(z.spk_pub), b64(z.spk_sig), z.one_time_pubs}, false);
        // The commit and the end of this scope both come before the relay process opens the same
        // file.
        store->commit();
    }
    RelayProcess relay(dir.path() + "/relay.db");
    TestClient alice(relay);
    alice.hello_register("alice", a);
    // Addressed to the composed form while the record holds the decomposed one, so the relay has
    // to match the two to queue it.
    ojson env = make_envelope("alice", composed, "to the old record");
    alice.send(ojson{{"type", "send_message"}, {"envelope", env}});
    EXPECT_EQ(alice.sync(), sent_replies({env}));
    // The same user may not be registered again in the other form.
    TestClient dup(relay);
    dup.send(ojson{{"type", "hello"}, {"user_id", composed}});
    dup.send(TestIdentity::make(1).register_msg(composed));
    EXPECT_EQ(dup.expect("auth_challenge").value("type", ""), "auth_challenge");
    // If this registration were accepted, one person's ID would belong to two sets of keys,
    // depending on how it was typed.
    EXPECT_EQ(dup.expect("error")["reason"], "user ID is taken");
    for (const auto& form : {legacy, composed}) {
        SCOPED_TRACE(form);
        TestClient t(relay);
        t.hello_auth(form, z);
        auto msgs = t.sync();
        // Neither round acks, so the second spelling must find the same single envelope as the
        // first.
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0]["envelope"], env);
    }
}

} // namespace
} // namespace vesparo::test
