// Malformed, oversized and abusive input: clear errors or a close, never a crash,
// and nothing stored is lost.
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

// The relay is not started in a SetUp because the tests need different options. Each test calls
// start() first, and only then alice(), which dereferences relay.
class RelayBadInput : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    TestIdentity a = TestIdentity::make(3), b = TestIdentity::make(3);

    // bob is registered over a connection that closes at the end of the statement, so he is
    // offline and envelopes for him wait in the queue. These messages pass through the same limits
    // given in extra, which must leave room for them.
    void start(const QStringList& extra = {}) {
        relay = std::make_unique<RelayProcess>(dir.path() + "/relay.db", extra);
        TestClient(*relay).hello_register("bob", b);
    }
    std::unique_ptr<TestClient> alice() {
        auto c = std::make_unique<TestClient>(*relay);
        c->hello_register("alice", a);
        return c;
    }
};

// Gives an empty string when n is zero or less.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

struct BadCase {
    const char* name;
    // Sent exactly as written, so it need not be valid JSON.
    std::string frame;
    std::string reason; // expected "error" reason
    // A refused send_message names its envelope when it has a usable ID.
    std::optional<std::string> envelope_id = std::nullopt;
};

// All cases share one connection, so each one also proves that the bad frame before it left the
// connection usable.
TEST_F(RelayBadInput, EachBadRequestGetsAClearErrorAndTheConnectionGoesOn) {
    start();
    auto c = alice();
    const std::string env_no_recipient =
        R"({"type":"send_message","envelope":{"envelope_id":"e1","sender_id":"alice"}})";
    // In the long type, "a" takes 1 byte and 31 two-byte characters take 62, 63 in all. The next
    // character would fill bytes 64 and 65, so it is dropped whole and the quoted text stays valid
    // UTF-8. The nesting case opens 100000 levels against a limit of 32, deep enough to exhaust
    // the stack of a parser that recurses per level.
    const std::vector<BadCase> cases = {
        {"not json", "hello?", "malformed JSON"},
        {"truncated", R"({"type":"list_contacts")", "malformed JSON"},
        {"array", "[1,2,3]", "a message must be a JSON object"},
        {"string", R"("list_contacts")", "a message must be a JSON object"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'),
         "JSON nested deeper than 32 levels"},
        {"no type", R"({"kind":"list_contacts"})", "missing or non-string \"type\""},
        {"numeric type", R"({"type":7})", "missing or non-string \"type\""},
        {"unknown type", R"({"type":"format_disk"})", "unknown message type 'format_disk'"},
        // The quoted type is cut to 64 bytes, here inside the 32nd two-byte character.
        {"long unknown type with non-ASCII", R"({"type":"a)" + repeat("\xc3\xa9", 40) + "\"}",
         "unknown message type 'a" + repeat("\xc3\xa9", 31) + "'"},
        {"second hello", R"({"type":"hello","user_id":"bob"})",
         "hello was already received on this connection"},
        {"stray auth_response", R"({"type":"auth_response","signature":"AA=="})",
         "no authentication challenge is pending"},
        {"missing key", R"({"type":"fetch_bundle"})", "missing \"target_user_id\""},
        {"wrong type", R"({"type":"fetch_bundle","target_user_id":["bob"]})",
         "\"target_user_id\" must be a string"},
        {"envelope not object", R"({"type":"send_message","envelope":"x"})",
         "\"envelope\" must be an object"},
        {"envelope without recipient", env_no_recipient, "missing \"recipient_id\"", "e1"},
        {"unknown recipient",
         R"({"type":"send_message","envelope":{"envelope_id":"e1","sender_id":"alice","recipient_id":"nobody"}})",
         "unknown recipient", "e1"},
        {"null ack", R"({"type":"ack","envelope_id":null})", "\"envelope_id\" must be a string"},
        {"bio number", R"({"type":"update_profile","bio":5})", "\"bio\" must be a string"},
        {"empty group name", R"({"type":"create_group","name":""})",
         "\"name\" must be 1 to 256 bytes long"},
        {"unknown contact", R"({"type":"add_contact","contact_id":"nobody"})", "unknown user"},
        {"self contact", R"({"type":"add_contact","contact_id":"alice"})",
         "cannot add yourself as a contact"},
        {"rtc without payload", R"({"type":"rtc_offer","to_user":"bob","from_user":"alice"})",
         "missing \"payload\""},
        {"register bad key", R"({"type":"register","user_id":"alice","identity_pubkey":"AAAA"})",
         "\"identity_pubkey\" must hold 32 bytes"},
        {"search number", R"({"type":"search_users","query":1})", "\"query\" must be a string"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        c->send_raw(QString::fromStdString(tc.frame));
        // No fixed wait is needed: a missing error shows up as size 0 and a second one as size 2.
        auto got = c->sync(); // everything before the reply to a later request
        ASSERT_EQ(got.size(), 1u);
        // The whole object is compared, so an envelope_id on a reply that should not carry one
        // fails as well.
        ojson want{{"type", "error"}, {"reason", tc.reason}};
        if (tc.envelope_id)
            want["envelope_id"] = *tc.envelope_id;
        EXPECT_EQ(got[0], want);
    }
    // Unlike an oversized frame, a binary frame costs only an error; the connection stays open.
    c->send_binary(QByteArray(10, 'x'));
    EXPECT_EQ(c->expect("error")["reason"],
              "binary frames are not accepted; send JSON text frames");
    EXPECT_FALSE(c->closed());

    // A duplicate envelope ID for the same recipient is refused, the first copy kept.
    ojson env = make_envelope("alice", "bob", "once");
    c->send(ojson{{"type", "send_message"}, {"envelope", env}});
    ojson dup = env;
    // The same ID with different content, so the comparison with env at the end tells which of the
    // two copies was kept.
    dup["ciphertext"] = "AAAA";
    c->send(ojson{{"type", "send_message"}, {"envelope", dup}});
    EXPECT_EQ(c->expect("sent"), sent_reply(env["envelope_id"]));
    EXPECT_EQ(c->expect("error"), (ojson{{"type", "error"},
                                         {"reason", "duplicate envelope_id"},
                                         {"envelope_id", env["envelope_id"]}}));

    // What was stored before is intact.
    c->send(ojson{{"type", "fetch_bundle"}, {"target_user_id", "bob"}});
    // The two fetch_bundle cases in the table were refused, so neither may have used up a one-time
    // key. This is the first fetch that succeeds, and it must still get bob's first key.
    EXPECT_EQ(c->expect("prekey_bundle")["bundle"]["one_time_prekey"], b.one_time_pubs[0]);
    TestClient bob(*relay);
    bob.hello_auth("bob", b);
    auto msgs = bob.sync();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["envelope"], env);
}

// The three errors arrive on one connection, so a bad first message does not close it. A refused
// hello does not count as received either: the third message is judged by its own "is_anonymous"
// field and not rejected as a second hello.
TEST_F(RelayBadInput, BeforeHelloOnlyHelloIsAccepted) {
    start();
    TestClient c(*relay);
    c.send(ojson{{"type", "list_contacts"}});
    EXPECT_EQ(c.expect("error")["reason"], "the first message must be hello");
    c.send(ojson{{"type", "hello"}, {"user_id", ""}});
    EXPECT_EQ(c.expect("error")["reason"], "\"user_id\" must be 1 to 256 bytes long");
    c.send(ojson{{"type", "hello"}, {"user_id", "x"}, {"is_anonymous", "yes"}});
    EXPECT_EQ(c.expect("error")["reason"], "\"is_anonymous\" must be a boolean");
}

// A frame over the limit ends the connection, where other bad input gets an error. The envelope
// confirmed earlier on that connection must survive the close.
TEST_F(RelayBadInput, OversizedFrameClosesTheConnection) {
    // The limit has to leave room for the register messages of bob and alice, which go through the
    // same relay.
    start({"--max-frame-bytes", "4096"});
    auto c = alice();
    ojson env = make_envelope("alice", "bob", std::string(2000, 'x'));
    c->send(ojson{{"type", "send_message"}, {"envelope", env}}); // under the limit
    EXPECT_EQ(c->sync(), sent_replies({env}));
    // The 5000 characters exceed 4096 on their own, however the envelope encodes them.
    c->send(ojson{{"type", "send_message"},
                  {"envelope", make_envelope("alice", "bob", std::string(5000, 'x'))}});
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(c->close_code(), 1009); // message too big
    TestClient bob(*relay);
    bob.hello_auth("bob", b);
    auto msgs = bob.sync();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0]["envelope"], env);
}

// Three envelopes fill bob's queue and the fourth is refused. One ack then brings the count from 3
// to 2, so exactly one more fits.
TEST_F(RelayBadInput, FullQueueRefusesFurtherEnvelopes) {
    start({"--max-queued", "3"});
    auto c = alice();
    std::vector<ojson> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(make_envelope("alice", "bob", "m"));
        c->send(ojson{{"type", "send_message"}, {"envelope", queued.back()}});
    }
    EXPECT_EQ(c->sync(), sent_replies(queued));
    c->send(ojson{{"type", "send_message"}, {"envelope", make_envelope("alice", "bob", "m")}});
    EXPECT_EQ(c->expect("error")["reason"], "recipient's queue is full");
    TestClient bob(*relay);
    bob.hello_auth("bob", b);
    auto msgs = bob.sync();
    ASSERT_EQ(msgs.size(), 3u);
    bob.send(ojson{{"type", "ack"}, {"envelope_id", msgs[0]["envelope"]["envelope_id"]}});
    // alice and bob use separate connections, so nothing orders bob's ack before her next send.
    // Waiting for this reply makes sure the ack has been handled; without it the send could still
    // meet a full queue.
    bob.sync();
    const ojson after = make_envelope("alice", "bob", "m");
    c->send(ojson{{"type", "send_message"}, {"envelope", after}});
    EXPECT_EQ(c->sync(), sent_replies({after})); // room again after an ack
}

// Tests both stages of the limit: a short burst gets refusals on a connection that stays open, and
// a flood that keeps on closes it.
TEST_F(RelayBadInput, RequestFloodIsRefusedThenClosed) {
    start({"--max-requests-per-second", "5"});
    auto c = alice(); // hello + register used 2 of the burst of 10
    for (int i = 0; i < 20; ++i)
        c->send(ojson{{"type", "list_groups"}});
    int replies = 0, refused = 0;
    for (auto& m : c->drain(300)) {
        if (m["type"] == "groups_list")
            ++replies;
        else if (m["reason"] == "rate limit exceeded")
            ++refused;
    }
    // The burst of 10 less the 2 already used leaves 8 requests that must be answered. At 5 a
    // second, 0.4 seconds of sending earns 2 more, hence the upper bound of 10; a much slower run
    // would exceed it.
    EXPECT_GE(replies, 8);
    EXPECT_LE(replies, 10);
    // Each request is either answered or refused with an error; none is dropped in silence.
    EXPECT_EQ(replies + refused, 20);
    EXPECT_FALSE(c->closed());
    // 150 only has to outlast the refusals the relay puts up with before it closes; that number is
    // not pinned here.
    for (int i = 0; i < 150; ++i)
        c->send(ojson{{"type", "list_groups"}});
    EXPECT_TRUE(c->wait_closed());
}

TEST_F(RelayBadInput, DrainingAFullBacklogIsNotRateLimited) {
    // Every delivered envelope is acked at once; acks must not count against the
    // request budget, or a client logging in to a backlog would be cut off.
    start({"--max-requests-per-second", "10", "--max-queued", "100"});
    // The numbers fit several limits at once. A sender spends hello, register and 17 sends, 19 of
    // its burst of 20, which leaves one for the request behind sync(). The total of 5 * 17 = 85
    // stays under the queue limit of 100.
    constexpr int SENDERS = 5, EACH = 17; // 85 acks, far beyond a burst of 20 requests
    for (int s = 0; s < SENDERS; ++s) {
        TestClient sender(*relay);
        const std::string name = "sender" + std::to_string(s);
        sender.hello_register(name, TestIdentity::make(1));
        std::vector<ojson> envs;
        for (int i = 0; i < EACH; ++i) {
            envs.push_back(make_envelope(name, "bob", "m"));
            sender.send(ojson{{"type", "send_message"}, {"envelope", envs.back()}});
        }
        // ASSERT, because a refused send here would make the backlog too small and the later
        // counts meaningless.
        ASSERT_EQ(sender.sync(), sent_replies(envs));
    }
    TestClient bob(*relay);
    bob.hello_auth("bob", b);
    auto msgs = bob.sync();
    ASSERT_EQ(msgs.size(), size_t(SENDERS * EACH));
    for (auto& m : msgs)
        bob.send(ojson{{"type", "ack"}, {"envelope_id", m["envelope"]["envelope_id"]}});
    EXPECT_TRUE(bob.sync().empty()); // no "rate limit exceeded" among the replies
    // Silence on the first connection would also fit acks that were ignored, so a fresh login
    // looks at the queue itself.
    TestClient again(*relay);
    again.hello_auth("bob", b);
    EXPECT_TRUE(again.sync().empty()); // every ack was carried out
}

// Bad options give exit code 2. The last case has well-formed options and fails on reading the
// certificate, which gives 1. It uses port 0 and an in-memory database so that neither a busy port
// nor a database file can be what stops it.
TEST(RelayCommandLine, RefusesUnusableOptions) {
    struct Case {
        QStringList args;
        int exit_code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"--cert", "c.pem"}, 2, "--cert and --key go together"},
        {{"--key", "k.pem"}, 2, "--cert and --key go together"},
        {{"--listen", "nowhere"}, 2, "--listen needs HOST:PORT"},
        {{"--listen", "127.0.0.1:99999"}, 2, "bad port"},
        {{"--max-queued", "0"}, 2, "positive integer"},
        {{"--sync", "sometimes"}, 2, "--sync must be"},
        {{"--max-unsent-bytes", "1000"}, 2, "room for two pages"},
        {{"--queue-expiry-days", "0"}, 2, "positive number"},
        {{"--max-bundle-fetches", "0"}, 2, "positive integer"},
        {{"--bundle-fetch-window", "-5"}, 2, "positive number"},
        {{"--bogus"}, 2, "Unknown option"},
        {{"--cert", "/nonexistent.pem", "--key", "/nonexistent.key", "--listen", "127.0.0.1:0",
          "--db", ":memory:"},
         1,
         "cannot read a certificate"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args.join(' ').toStdString());
        QProcess p;
        p.start(RELAY_BINARY, tc.args);
        // A relay that accepted the options would keep serving, so running into this 10-second
        // limit also means that a bad option got through.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), tc.exit_code);
        // Looks for a fragment of the message, so the rest of the wording may change without
        // breaking the test.
        EXPECT_NE(p.readAllStandardError().indexOf(tc.says), -1);
    }
    QProcess help;
    help.start(RELAY_BINARY, {"--help"});
    ASSERT_TRUE(help.waitForFinished(10000));
    EXPECT_EQ(help.exitCode(), 0);
    // Help is expected on standard output with exit code 0, while the refusals above go to
    // standard error.
    const QByteArray text = help.readAllStandardOutput();
    // The list is kept by hand, so an option added to the relay is checked only once it is named
    // here.
    for (const char* opt :
         {"--listen", "--cert", "--key", "--db", "--max-frame-bytes", "--max-queued",
          "--max-requests-per-second", "--auth-timeout", "--max-queued-per-sender",
          "--queue-expiry-days", "--handshake-timeout", "--max-connections",
          "--max-connections-per-address", "--max-unsent-bytes", "--max-registrations-per-address",
          "--max-bundle-fetches", "--bundle-fetch-window"})
        EXPECT_NE(text.indexOf(opt), -1) << opt;
}

TEST(RelayPlainWs, ServesWithoutTlsWhenNoCertificateIsGiven) {
    QTemporaryDir dir;
    // dir comes first so that the relay object is gone before the folder with its database is
    // removed.
    RelayProcess relay(dir.path() + "/relay.db", {}, false);
    TestClient c(relay);
    // ASSERT, because registering below makes no sense without a connection.
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.hello_register("solo", TestIdentity::make()).size(), 32u);
}

} // namespace
} // namespace vesparo::test
