// RelayClient against a real TLS WebSocket server on 127.0.0.1.
#include <cstdlib>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "qt_test_support.h"
#include "relay_auth.h"
#include "relay_client.h"
#include "test_certs.h"
#include "test_relay_server.h"

namespace vesparo::test {
namespace {

using namespace std::chrono_literals;

// "zoë-東京-😀": two-byte, three-byte and four-byte UTF-8 (beyond U+FFFF).
const std::string NON_ASCII_USER = "zo\xc3\xab-\xe6\x9d\xb1\xe4\xba\xac-\xf0\x9f\x98\x80";

// Each test runs on a fresh fixture object, so state passes between tests only through the process
// environment and the shared test certificates.
class RelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        certs = &test_certs();
        // The variable is process-wide and has to be in place before a client connects over TLS,
        // because the test server's certificate is issued for this test setup. TearDown removes it
        // again.
        qputenv("SSL_CERT_FILE", certs->ca.toUtf8());
    }
    void TearDown() override {
        qunsetenv("SSL_CERT_FILE");
        // Lets deferred deletions and aborted sockets settle before the next test.
        spin_for(20ms);
    }

    // Needs SetUp to have run, since it dereferences certs. The caller owns the server and
    // declares it ahead of the client, so the client is destroyed first.
    std::unique_ptr<TestRelayServer> start_server() {
        return std::make_unique<TestRelayServer>(certs->server, certs->server_key);
    }

    // Connects and waits until the server has seen "hello".
    void connect_client(RelayClient& client, TestRelayServer& server) {
        // Counted before connecting because "hello" may already arrive while run() spins the loop.
        // Counting afterwards could give 1, and the wait for a second frame would then time out.
        const size_t before = server.frames().size();
        run(client.connect());
        // A failed ASSERT returns from this helper only; the calling test carries on with its next
        // statement.
        ASSERT_TRUE(wait_until([&] { return server.frames().size() > before; }));
    }

    // Not owned: points at the object returned by test_certs() and is null until SetUp runs.
    const TestCerts* certs = nullptr;
};

// True for an empty string. The loop variable is unsigned because plain char may be signed, and a
// byte such as 0xc3 would then be negative and pass the >= 0x80 check. A raw line break is refused
// too.
bool all_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '\n')
            return false;
    return true;
}

TEST_F(RelayClientTest, NonAsciiUserIdGoesOutEscapedAndComesBackEqual) {
    auto server = start_server();
    RelayClient client(server->url(), NON_ASCII_USER);
    std::vector<std::string> seen;
    client.on("presence_online")([&](const Json& m) -> QCoro::Task<> {
        seen.push_back(read_presence(m));
        co_return;
    });

    // Capture starts before the connection because the CA bundle line is printed while connecting,
    // and it is collected before the expectations so that their own output stays visible.
    testing::internal::CaptureStdout();
    connect_client(client, *server);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ws_client] SSL: file CA bundle loaded\n"), std::string::npos) << out;

    const std::string& hello = server->frames().at(0);
    // Compared as text, so key order and the absence of spaces count as well as the values.
    EXPECT_EQ(hello, R"({"type":"hello","user_id":"zo\u00eb-\u6771\u4eac-\ud83d\ude00",)"
                     R"("is_anonymous":false})");
    EXPECT_TRUE(all_ascii(hello));
    EXPECT_EQ(Json::parse(hello).at("user_id").get<std::string>(), NON_ASCII_USER);

    // The server answers with raw UTF-8, not escapes.
    const QString uid = QJsonDocument::fromJson(QByteArray::fromStdString(hello))
                            .object()
                            .value("user_id")
                            .toString();
    // The id has been through Qt's JSON parser, a second implementation, so the reply carries the
    // right name only if the client's escapes were valid for a reader other than its own library.
    QJsonObject back{{"type", "presence_online"}, {"user_id", uid}};
    server->send_text(QString::fromUtf8(QJsonDocument(back).toJson(QJsonDocument::Compact)));
    ASSERT_TRUE(wait_until([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.at(0), NON_ASCII_USER);
}

TEST_F(RelayClientTest, AnonymousHelloIsFirstFrame) {
    auto server = start_server();
    RelayClient client(server->url(), "anon-1234");
    // Calls connect() directly because connect_client() has no way to pass the anonymous flag.
    run(client.connect(true));
    ASSERT_TRUE(wait_until([&] { return !server->frames().empty(); }));
    EXPECT_EQ(server->frames().front(),
              R"({"type":"hello","user_id":"anon-1234","is_anonymous":true})");
    EXPECT_TRUE(client.is_connected());
}

struct SendCase {
    const char* name;
    // Takes the client as a parameter because the table is filled before the client exists. Rows
    // that capture local values by reference need those values to outlive the run() call.
    std::function<QCoro::Task<>(RelayClient&)> op;
    // The whole expected frame, matched byte for byte.
    std::string frame;
};

TEST_F(RelayClientTest, SendOperationsWriteExactFrames) {
    // Holds neither "type" nor "user_id"; the expected frame shows both placed ahead of these
    // fields. The fields then follow in the order they are assigned here, so reordering these
    // lines would change the text being compared.
    Json registration = Json::object();
    registration["identity_pubkey"] = "IK";
    registration["identity_ed25519_pubkey"] = "ED";
    registration["signed_prekey"] = "SPK";
    registration["signed_prekey_sig"] = "SIG";
    registration["one_time_prekeys"] = {"o1", "o2"};

    OutgoingEnvelope env;
    env.sender_id = "alice";
    env.recipient_id = "bob";
    env.sender_device_id = "dev-a";
    env.ciphertext = "Q1Q=";
    env.ratchet_header = Json::object();
    env.ratchet_header["dh_pub"] = "DH";
    env.ratchet_header["n"] = 0;
    // This is the one place the test supplies "dev-b", yet the expected envelope has it twice: as
    // recipient_device_id and as peer_device_id inside the header. The empty optional is written
    // as null, and having this part present goes with is_prekey_message being true.
    env.x3dh_init = X3dhInit{"EK", "IKA", std::nullopt, "dev-b"};
    // The envelope id is passed in rather than left to chance, so the frame can be predicted. The
    // header travels as a string holding JSON text, which is why its quotes appear escaped in the
    // expected frame.
    const Json envelope = make_envelope(env, "00112233445566778899aabbccddeeff");

    const std::vector<SendCase> cases = {
        {"register_device", [&](RelayClient& c) { return c.register_device(registration); },
         R"({"type":"register","user_id":"alice","identity_pubkey":"IK",)"
         R"("identity_ed25519_pubkey":"ED","signed_prekey":"SPK","signed_prekey_sig":"SIG",)"
         R"("one_time_prekeys":["o1","o2"]})"},
        {"fetch_prekey_bundle", [](RelayClient& c) { return c.fetch_prekey_bundle("bob"); },
         R"({"type":"fetch_bundle","target_user_id":"bob"})"},
        {"send_envelope", [&](RelayClient& c) { return c.send_envelope(envelope); },
         R"({"type":"send_message","envelope":{"envelope_id":"00112233445566778899aabbccddeeff",)"
         R"("sender_id":"alice","recipient_id":"bob","sender_device_id":"dev-a",)"
         R"("recipient_device_id":"dev-b","ciphertext":"Q1Q=","header":)"
         R"("{\"ratchet_header\":{\"dh_pub\":\"DH\",\"n\":0},\"x3dh_init\":)"
         R"({\"x3dh_ephemeral_pub\":\"EK\",\"sender_identity_pub\":\"IKA\",)"
         R"(\"one_time_prekey_used\":null,\"peer_device_id\":\"dev-b\"}}",)"
         R"("is_prekey_message":true}})"},
        {"ack", [](RelayClient& c) { return c.ack("e1"); }, R"({"type":"ack","envelope_id":"e1"})"},
        {"send_signal offer", [](RelayClient& c) { return c.send_signal("offer", "bob", "v=0\n"); },
         R"({"type":"rtc_offer","to_user":"bob","from_user":"alice","payload":"v=0\n"})"},
        {"send_signal answer", [](RelayClient& c) { return c.send_signal("answer", "bob", "{}"); },
         R"({"type":"rtc_answer","to_user":"bob","from_user":"alice","payload":"{}"})"},
        {"search_users", [](RelayClient& c) { return c.search_users("b\xc3\xb6"); },
         R"({"type":"search_users","query":"b\u00f6"})"},
        {"add_contact", [](RelayClient& c) { return c.add_contact("bob"); },
         R"({"type":"add_contact","contact_id":"bob"})"},
        {"remove_contact", [](RelayClient& c) { return c.remove_contact("bob"); },
         R"({"type":"remove_contact","contact_id":"bob"})"},
        {"list_contacts", [](RelayClient& c) { return c.list_contacts(); },
         R"({"type":"list_contacts"})"},
        {"update_profile bare", [](RelayClient& c) { return c.update_profile(); },
         R"({"type":"update_profile"})"},
        {"update_profile empty bio", [](RelayClient& c) { return c.update_profile(""); },
         R"({"type":"update_profile","bio":""})"},
        {"update_profile avatar", [](RelayClient& c) { return c.update_profile({}, "cat"); },
         R"({"type":"update_profile","avatar_id":"cat"})"},
        {"update_profile both", [](RelayClient& c) { return c.update_profile("hi", "cat"); },
         R"({"type":"update_profile","bio":"hi","avatar_id":"cat"})"},
        {"create_group", [](RelayClient& c) { return c.create_group("Team"); },
         R"({"type":"create_group","name":"Team"})"},
        {"join_group", [](RelayClient& c) { return c.join_group("tok"); },
         R"({"type":"join_group","invite_token":"tok"})"},
        {"list_groups", [](RelayClient& c) { return c.list_groups(); },
         R"({"type":"list_groups"})"},
        {"send_auth_response",
         [](RelayClient& c) {
             return c.send_auth_response(Bytes{1, 2, 3});
         },
         R"({"type":"auth_response","signature":"AQID"})"},
    };

    auto server = start_server();
    RelayClient client(server->url(), "alice");
    connect_client(client, *server);
    for (const SendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One connection serves all rows, so the wait is for growth, not for a fixed count. The
        // first row starts at 1 because of "hello" and waits for 2; back() is then that row's
        // frame.
        const size_t before = server->frames().size();
        run(c.op(client));
        ASSERT_TRUE(wait_until([&] { return server->frames().size() > before; }));
        EXPECT_EQ(server->frames().back(), c.frame);
    }
}

TEST_F(RelayClientTest, SendsFailWithoutConnection) {
    // connect() is not called here, so nothing is dialled and the address merely fills the
    // parameter. Each send must report the missing link through its task, which run() rethrows.
    RelayClient client("wss://127.0.0.1:1", "alice");
    EXPECT_THROW(run(client.ack("e1")), Error);
    EXPECT_THROW(run(client.list_groups()), Error);
    EXPECT_THROW(run(client.send_signal("offer", "bob", "x")), Error);
    EXPECT_FALSE(client.is_connected());
}

// Good marks are interleaved with bad frames, so a lost, repeated or reordered frame shows up as a
// wrong sequence in marks.
TEST_F(RelayClientTest, ListenerSurvivesBadFramesAndKeepsOrder) {
    auto server = start_server();
    RelayClient client(server->url(), "alice");
    std::vector<int> marks;
    client.on("mark")([&](const Json& m) -> QCoro::Task<> {
        marks.push_back(m.at("n").get<int>());
        co_return;
    });
    client.on("boom")([](const Json&) -> QCoro::Task<> {
        throw Error("kaboom");
        // Never reached, but the keyword makes this lambda a coroutine. Without it the exception
        // would leave the call directly instead of being stored in the returned task.
        co_return;
    });
    connect_client(client, *server);

    // The prefix is 19 characters, so 481 digits bring the total to 500. The closing brace is left
    // off to make it invalid, and the length lets the log's cut at 200 characters be checked.
    const std::string malformed = "{\"type\":\"mark\",\"n\":" + std::string(481, '7');
    ASSERT_EQ(malformed.size(), 500u);
    auto mark = [&](int n) { server->send_text(QString(R"({"type":"mark","n":%1})").arg(n)); };

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    mark(1);
    server->send_text(QString::fromStdString(malformed));
    mark(2);
    // Valid JSON that cannot be dispatched, whether for lack of a string type, for not being an
    // object or for having no handler, is dropped without a log line. The exact output comparison
    // below depends on that.
    server->send_text(R"({"no_type":true,"n":99})");
    server->send_text(R"({"type":17})");
    mark(3);
    server->send_text("[1,2,3]");
    server->send_text(R"("just a string")");
    mark(4);
    // These five bytes are not valid UTF-8. The log shows them as an escaped byte literal, with
    // the quote escaped too.
    server->send_binary(QByteArray("\xff\xfe{'x", 5));
    // A binary frame holding valid JSON is dispatched just like a text frame, so mark 5 must
    // arrive.
    server->send_binary(R"({"type":"mark","n":5})");
    server->send_text(R"({"type":"boom"})");
    server->send_text(R"({"type":"nobody_handles_this","n":98})");
    mark(6);
    // The result is kept and asserted later, because a failing ASSERT here would leave the test
    // with both streams still captured.
    const bool all = wait_until([&] { return marks.size() >= 6; });
    // Gives surplus handler calls or log lines time to appear before the exact comparisons.
    spin_for(50ms);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(all) << out;
    EXPECT_EQ(marks, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    // Three entries are expected: the text frame cut to its first 200 characters, the undecodable
    // binary frame, and the failing handler. The exception itself goes to stderr.
    EXPECT_EQ(out, "[ws_client] received malformed JSON, skipping: " + malformed.substr(0, 200) +
                       "\n"
                       "[ws_client] received malformed JSON, skipping: b'\\xff\\xfe{\\'x'\n"
                       "[ws_client] handler for 'boom' raised an error (message dropped, "
                       "listener stays alive):\n");
    EXPECT_EQ(err, "vesparo::Error: kaboom\n");
    EXPECT_TRUE(client.is_connected());
}

TEST_F(RelayClientTest, HandlersRunOneAtATimeInArrivalOrder) {
    auto server = start_server();
    RelayClient client(server->url(), "alice");
    std::vector<std::string> events;
    client.on("slow")([&](const Json&) -> QCoro::Task<> {
        events.push_back("slow-start");
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(100ms);
        // Suspends this handler without blocking the event loop, so the "quick" frame can arrive
        // during the 100 ms. If the listener did not wait for the handler to finish, "quick" would
        // land between start and end. The timer lives in the coroutine frame and so survives the
        // suspension.
        co_await timer;
        events.push_back("slow-end");
    });
    client.on("quick")([&](const Json&) -> QCoro::Task<> {
        events.push_back("quick");
        co_return;
    });
    connect_client(client, *server);
    server->send_text(R"({"type":"slow"})");
    server->send_text(R"({"type":"quick"})");
    ASSERT_TRUE(wait_until([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"slow-start", "slow-end", "quick"}));
}

TEST_F(RelayClientTest, SecondHandlerReplacesFirst) {
    auto server = start_server();
    RelayClient client(server->url(), "alice");
    std::vector<std::string> calls;
    client.on("x")([&](const Json&) -> QCoro::Task<> {
        calls.push_back("first");
        co_return;
    });
    connect_client(client, *server);
    // Registered after connect: the listener looks handlers up per frame.
    RelayHandler second = client.on("x")([&](const Json&) -> QCoro::Task<> {
        calls.push_back("second");
        co_return;
    });
    // Registration hands the handler back, so the name can be used afterwards; an empty function
    // would fail here.
    ASSERT_TRUE(second);
    server->send_text(R"({"type":"x"})");
    server->send_text(R"({"type":"x"})");
    ASSERT_TRUE(wait_until([&] { return calls.size() >= 2; }));
    // Two frames must give exactly two calls. If the replaced handler still ran as well, the extra
    // entries would appear during this wait.
    spin_for(30ms);
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "second"}));
}

TEST_F(RelayClientTest, ServerCloseEndsListenerAndLaterSendsFail) {
    auto server = start_server();
    RelayClient client(server->url(), "alice");
    int handled = 0;
    client.on("mark")([&](const Json&) -> QCoro::Task<> {
        ++handled;
        co_return;
    });
    connect_client(client, *server);
    server->send_text(R"({"type":"mark"})");
    ASSERT_TRUE(wait_until([&] { return handled == 1; }));

    // Started before the close so that anything logged by the closing itself is caught, along with
    // output from the two refused sends.
    testing::internal::CaptureStdout();
    server->close_peer();
    ASSERT_TRUE(wait_until([&] { return !client.is_connected(); }));
    EXPECT_THROW(run(client.ack("e1")), Error);
    EXPECT_THROW(run(client.list_contacts()), Error);
    spin_for(30ms);
    // Silent: nothing logged, nothing handled.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(handled, 1);
}

TEST_F(RelayClientTest, DestroyedClientHandlesNothingAndFailsPendingConnect) {
    auto server = start_server();
    int handled = 0;
    {
        RelayClient client(server->url(), "alice");
        client.on("mark")([&](const Json&) -> QCoro::Task<> {
            ++handled;
            co_return;
        });
        connect_client(client, *server);
    }
    server->send_text(R"({"type":"mark"})");
    spin_for(50ms);
    EXPECT_EQ(handled, 0);

    // Shared ownership lets the coroutine write its result after the block below has ended.
    auto outcome = std::make_shared<TaskOutcome>();
    {
        RelayClient pending(server->url(), "bob");
        // The coroutine starts at once and continues after its returned task is discarded. The
        // loop does not run before the block ends, so the client is destroyed while its connect is
        // still in progress.
        drive(pending.connect(), outcome);
    }
    // The abandoned connect has to finish with an exception; code awaiting it would otherwise hang
    // for good.
    ASSERT_TRUE(wait_until([&] { return outcome->done; }));
    EXPECT_TRUE(outcome->error);
}

TEST_F(RelayClientTest, AnsweredPingsKeepLinkAndUnansweredPingsDropIt) {
    auto server = start_server();
    FreezingProxy proxy(server->port());
    RelayClientOptions fast;
    fast.ping_interval = 100ms;
    fast.pong_timeout = 500ms;
    // Dials the proxy's port rather than the server's, so the link can be stalled without either
    // end closing it.
    RelayClient client("wss://127.0.0.1:" + std::to_string(proxy.port()), "alice", fast);
    connect_client(client, *server);

    // Several ping rounds, all answered through the proxy.
    spin_for(900ms);
    // The 900 ms just spent exceed the 500 ms pong timeout, so a link whose pings went unanswered
    // would already be down.
    ASSERT_TRUE(client.is_connected());
    run(client.ack("still-here"));
    ASSERT_TRUE(wait_until([&] { return server->frames().size() == 2; }));

    proxy.freeze();
    ASSERT_TRUE(wait_until([&] { return !client.is_connected(); }, 5s));
    EXPECT_THROW(run(client.ack("e1")), Error);
    // Still "hello" and the first ack: the send refused after the drop did not reach the server.
    EXPECT_EQ(server->frames().size(), 2u);
}

TEST_F(RelayClientTest, PlainWsUrlConnectsWithoutTls) {
    TestRelayServer server; // ws://, no certificate
    RelayClient client(server.url(), "alice");
    connect_client(client, server);
    EXPECT_EQ(server.frames().front(),
              R"({"type":"hello","user_id":"alice","is_anonymous":false})");
}

TEST_F(RelayClientTest, ConnectFailsForBadUrlAndClosedPort) {
    // The temporary client lives to the end of the full expression, so it outlasts the task that
    // run() waits for.
    EXPECT_THROW(run(RelayClient("https://127.0.0.1:1", "a").connect()), Error);
    EXPECT_THROW(run(RelayClient("not a url", "a").connect()), Error);

    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // Port 0 made the system choose a free port. The number is read before close() because a
    // server that is not listening reports 0, and closing leaves a port where nothing answers.
    const quint16 port = probe.serverPort();
    probe.close();
    RelayClient client("wss://127.0.0.1:" + std::to_string(port), "a");
    EXPECT_THROW(run(client.connect()), Error);
    EXPECT_FALSE(client.is_connected());
    EXPECT_THROW(run(client.ack("e")), Error);
}

TEST_F(RelayClientTest, SilentServerTimesOutTheOpeningHandshake) {
    QTcpServer silent; // accepts TCP, never answers the TLS handshake
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    RelayClientOptions quick;
    // Well under run()'s own limit of 10 s. Otherwise run() would give up first with a
    // std::runtime_error, which the handler below does not catch.
    quick.open_timeout = 300ms;
    RelayClient client("wss://127.0.0.1:" + std::to_string(silent.serverPort()), "a", quick);
    try {
        run(client.connect());
        FAIL() << "connect succeeded against a silent server";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(client.is_connected());
}

TEST_F(RelayClientTest, SecondConnectIsRefused) {
    auto server = start_server();
    RelayClient client(server->url(), "alice");
    connect_client(client, *server);
    EXPECT_THROW(run(client.connect()), Error);
    // The count shows that the second attempt was turned down without opening another connection
    // to the server.
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(RelayClientTest, AnswersAuthChallengeWithVerifiableSignature) {
    auto server = start_server();
    const auto [seed, pub] = generate_ed25519_keypair();
    const Bytes nonce = random_bytes(32);
    RelayClient client(server->url(), NON_ASCII_USER);
    RelayClient* c = &client;
    // The captures are stored in the closure, not in the coroutine frame, so the closure must stay
    // alive across the co_await. Sending from inside a handler also shows that the listener does
    // not block outgoing frames.
    client.on("auth_challenge")([c, seed](const Json& m) -> QCoro::Task<> {
        const Bytes n = read_auth_challenge(m);
        co_await c->send_auth_response(sign_relay_auth(seed, n, c->user_id()));
    });
    connect_client(client, *server);
    QJsonObject challenge{{"type", "auth_challenge"},
                          {"nonce", QString::fromStdString(b64(nonce))}};
    server->send_text(QString::fromUtf8(QJsonDocument(challenge).toJson(QJsonDocument::Compact)));
    // Frame one is "hello" and frame two the answer, so back() below is the auth response.
    ASSERT_TRUE(wait_until([&] { return server->frames().size() == 2; }));

    const Json response = Json::parse(server->frames().back());
    ASSERT_EQ(response.at("type"), "auth_response");
    const Bytes sig = unb64(response.at("signature").get<std::string>());
    // The signature covers both the nonce and the user id. It verifies for the exact pair, and the
    // next check shows it does not carry over to another user.
    EXPECT_TRUE(verify(pub, relay_auth_message(nonce, NON_ASCII_USER), sig));
    EXPECT_FALSE(verify(pub, relay_auth_message(nonce, "someone-else"), sig));
}

} // namespace
} // namespace vesparo::test

namespace vesparo::test {
namespace {

// How a link can end, and what the end report must say.
struct EndCase {
    const char* name;
    // True sends the client through the proxy; false connects it straight to the server, leaving
    // the proxy idle.
    bool through_proxy;
    // Receives both the server and the proxy so that each row can act on the one it needs.
    std::function<void(TestRelayServer&, FreezingProxy&)> end;
    // Matched as a substring, so the rest of the report's wording is free to change.
    std::string reason_part;
};

TEST_F(RelayClientTest, LinkEndIsReportedOnceAfterTheFramesBeforeIt) {
    const std::vector<EndCase> cases = {
        {"relay closes", false, [](TestRelayServer& s, FreezingProxy&) { s.close_peer(); },
         "the relay closed the connection"},
        {"no pong in time", true, [](TestRelayServer&, FreezingProxy& p) { p.freeze(); },
         "did not answer a keepalive ping within 500 ms"},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = start_server();
        FreezingProxy proxy(server->port());
        RelayClientOptions fast;
        fast.ping_interval = 100ms;
        fast.pong_timeout = 500ms;
        const std::string url =
            c.through_proxy ? "wss://127.0.0.1:" + std::to_string(proxy.port()) : server->url();
        RelayClient client(url, "alice", fast);
        std::vector<std::string> events;
        client.on("mark")([&](const Json&) -> QCoro::Task<> {
            events.push_back("mark");
            co_return;
        });
        // Writes to the same vector as the handler, so one list shows both the order of frame and
        // report and the number of reports.
        client.on_link_end([&](const std::string& reason) { events.push_back("end: " + reason); });
        connect_client(client, *server);
        server->send_text(R"({"type":"mark"})");
        ASSERT_TRUE(wait_until([&] { return !events.empty(); }));
        c.end(*server, proxy);
        ASSERT_TRUE(wait_until([&] { return events.size() >= 2; }, 5s));
        // Leaves time for a second report, which would raise the count to 3.
        spin_for(100ms);
        // Stops the test on a wrong count, since the lines below index the first two entries.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], "mark");
        EXPECT_NE(events[1].find(c.reason_part), std::string::npos) << events[1];
        EXPECT_FALSE(client.is_connected());
    }
}

TEST_F(RelayClientTest, LinkEndMayDestroyTheClientAndIsNotReportedAfterDestruction) {
    auto server = start_server();
    // Held by pointer so that the callback can destroy the client while the report is still being
    // delivered.
    auto client = std::make_unique<RelayClient>(server->url(), "alice");
    int ends = 0;
    client->on_link_end([&](const std::string&) {
        ++ends;
        client.reset(); // the owner drops the client from inside the report
    });
    connect_client(*client, *server);
    server->close_peer();
    ASSERT_TRUE(wait_until([&] { return ends == 1; }));
    EXPECT_EQ(client, nullptr);

    // Second half: a client destroyed with its link still up must not report an end. The callback
    // would otherwise run for an owner that has already let go.
    int late = 0;
    {
        RelayClient gone(server->url(), "bob");
        gone.on_link_end([&](const std::string&) { ++late; });
        connect_client(gone, *server);
    }
    spin_for(100ms);
    EXPECT_EQ(late, 0);
}

TEST_F(RelayClientTest, ConnectErrorCarriesTheReasonWithoutTheUrl) {
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    // Built while the probe still listens, because its port reads as 0 once closed.
    const std::string url = "wss://127.0.0.1:" + std::to_string(probe.serverPort());
    probe.close();
    RelayClient client(url, "a");
    try {
        run(client.connect());
        FAIL() << "connect succeeded on a closed port";
    } catch (const ConnectError& e) {
        EXPECT_FALSE(e.reason().empty());
        // The reason stands alone without the address, while what() joins a fixed prefix, the URL
        // and that same reason. Callers can therefore show the cause without revealing where the
        // relay is.
        EXPECT_EQ(e.reason().find(url), std::string::npos);
        EXPECT_EQ(std::string(e.what()),
                  "cannot connect to the relay at " + url + ": " + e.reason());
    }
}

} // namespace
} // namespace vesparo::test
