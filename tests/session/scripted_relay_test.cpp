// What a relay with our additions says to a returning user it has no record
// of ("not_registered"), played by a scripted WebSocket server: the session
// registers again, once, and keeps the relay's answers out of the error hook.
#include "session_test_support.h"
#include "sign_in.h"
#include "test_relay_server.h"

namespace vesparo::test {
namespace {

// Plays the relay inside the test: a handler on the server reads the type of each JSON frame and
// answers by the script of the round, while a real GuiSession connects to it from a temporary
// home. Each session gets an identity and an old device ID before connect(), since it must look
// like a returning user. The tests then compare the link state, the frames the server recorded and
// what reached the session's hooks. Hooks, where used, are set before connect() so that nothing
// said during sign-in is missed.
struct Script {
    const char* name;
    bool says_not_registered; // on hello, before anything else
    // When set, a register is answered with this error and registered stays false.
    std::optional<std::string> register_refusal;
};

// A returning user "zoe": her identity and the device ID the relay once gave her.
GuiSessionOptions options_for(const TestRelayServer& server) {
    GuiSessionOptions o;
    o.relay_url = server.url();
    return o;
}

void make_returning(GuiSession& zoe) {
    zoe.setup_new_identity(std::string("pw"));
    // Unlike the dev-new that play() hands out, so a test can tell whether a new registration
    // replaced it.
    zoe.save_device_id("dev-old");
}

// The relay's side: it knows nobody until a "register" arrives.
void play(TestRelayServer& server, const Script& script, bool& registered) {
    // The handler keeps references, so script and registered must outlive the last frame the
    // server handles.
    server.on_text = [&server, &script, &registered](const QString& text) {
        const Json m = Json::parse(text.toStdString());
        const std::string type = m.value("type", "");
        Json reply;
        if (type == "hello" && script.says_not_registered) {
            reply = {{"type", "not_registered"}, {"user_id", m.at("user_id")}};
        } else if (type == "list_contacts") {
            // The answer hangs on registered, so a list asked for after the registration succeeds
            // even if an earlier one was refused.
            reply = registered ? Json{{"type", "contacts_list"}, {"contacts", Json::array()}}
                               : Json{{"type", "error"},
                                      {"reason", "not registered: send register first"}};
        } else if (type == "register" && script.register_refusal) {
            // Must come before the plain register branch, or a refusal would never be sent.
            reply = {{"type", "error"}, {"reason", *script.register_refusal}};
        } else if (type == "register") {
            registered = true;
            reply = {{"type", "registered"}, {"device_id", "dev-new"}};
        }
        // A default Json is null: a hello in a script without says_not_registered gets no answer
        // at all.
        if (!reply.is_null()) {
            server.send_text(QString::fromStdString(reply.dump()));
        }
    };
}

size_t count_of(const TestRelayServer& server, const std::string& type) {
    size_t n = 0;
    for (const std::string& f : server.frames()) {
        // value() gives an empty string for a frame without a type, so such a frame is passed over
        // instead of throwing.
        n += Json::parse(f).value("type", "") == type ? 1 : 0;
    }
    return n;
}

class ScriptedRelayTest : public TempHomeTest {};

TEST_F(ScriptedRelayTest, ForgottenUserRegistersAgainOnce) {
    // In the first script two signs can tell the session it is unknown, in the second just one;
    // both must lead to a single register.
    const std::vector<Script> scripts = {
        {"not_registered, then the list's error", true, std::nullopt},
        {"only the list's error (base protocol)", false, std::nullopt},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        TestRelayServer server; // ws://, no TLS
        bool registered = false;
        play(server, script, registered);
        GuiSession s("zoe", false, options_for(server));
        make_returning(s);
        std::vector<std::string> errors;
        s.on_error = [&](const std::string& reason) { errors.push_back(reason); };

        run_task(s.connect());
        EXPECT_EQ(s.link_status().state, LinkState::Connected);
        EXPECT_EQ(s.device_id, "dev-new");
        // The file must have moved on from dev-old too, or the next start would load the old ID.
        EXPECT_EQ(s.load_device_id(), "dev-new");
        EXPECT_EQ(count_of(server, "register"), 1u);
        wait_until([] { return false; }, 100ms);
        // gtest evaluates the streamed part only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

TEST_F(ScriptedRelayTest, TakenIdAfterNotRegisteredIsTheRegistrationsRefusal) {
    const Script script{"taken", true, std::string("user ID is taken")};
    TestRelayServer server;
    bool registered = false;
    play(server, script, registered);
    GuiSession s("zoe", false, options_for(server));
    make_returning(s);
    std::exception_ptr failure;
    try {
        run_task(s.connect());
    } catch (const RegistrationRefusedError& e) {
        EXPECT_STREQ(e.what(), "user ID is taken");
        // Keeps the exception alive beyond the catch block for failure_words() below. If connect()
        // does not throw, failure stays null and the ASSERT ends the test.
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    // The relay's reason is reworded for the user, while what() keeps the relay's own text.
    EXPECT_EQ(failure_words(failure), "That user ID is already taken.");
    EXPECT_EQ(s.link_status().state, LinkState::Offline);
}

// How a relay answers the request for TURN servers once we are signed in.
struct TurnScript {
    const char* name;
    std::optional<Json> reply; // none: the relay stays silent
    TurnKeeper::State state;   // where the session ends up
    size_t servers;
};

// Each round lets the sign-in succeed and varies just the answer to turn_credentials. An empty
// list still counts as Answered; an error and silence both end as Unsupported.
TEST_F(ScriptedRelayTest, TurnServersAreAskedForAfterSignInAndOldRelaysLeaveCallsOnStun) {
    // The inner braces around the URL make a JSON list of one, which is the 1 expected in the
    // first script.
    const Json servers = {{"type", "turn_credentials"},
                          {"urls", {"turn:127.0.0.1:3479"}},
                          {"username", "1800000000:zoe"},
                          {"credential", "bWFj"},
                          {"ttl", 43200}};
    const std::vector<TurnScript> scripts = {
        {"servers offered", servers, TurnKeeper::State::Answered, 1},
        {"no servers (relay without TURN)",
         Json{{"type", "turn_credentials"}, {"urls", Json::array()}}, TurnKeeper::State::Answered,
         0},
        {"unknown type (relay of the base protocol)",
         Json{{"type", "error"}, {"reason", "unknown message type 'turn_credentials'"}},
         TurnKeeper::State::Unsupported, 0},
        {"silence", std::nullopt, TurnKeeper::State::Unsupported, 0},
    };
    for (const TurnScript& script : scripts) {
        SCOPED_TRACE(script.name);
        TestRelayServer server;
        server.on_text = [&server, &script](const QString& text) {
            const std::string type = Json::parse(text.toStdString()).value("type", "");
            std::optional<Json> reply;
            if (type == "list_contacts") {
                reply = Json{{"type", "contacts_list"}, {"contacts", Json::array()}};
            } else if (type == "turn_credentials") {
                reply = script.reply;
            }
            if (reply) {
                server.send_text(QString::fromStdString(reply->dump()));
            }
        };
        GuiSessionOptions o = options_for(server);
        // Short, so that the silent script reaches Unsupported well within the 5 s waited for
        // below.
        o.turn_reply_timeout = 500ms;
        GuiSession s("zoe", false, o);
        make_returning(s);
        std::vector<std::string> errors;
        s.on_error = [&](const std::string& reason) { errors.push_back(reason); };

        // Signing in does not wait for the answer.
        run_task(s.connect());
        EXPECT_EQ(s.link_status().state, LinkState::Connected);
        ASSERT_TRUE(wait_until([&] { return s.turn_state() == script.state; }, 5s));
        // Neither an error nor a time-out may have caused a second request by now.
        EXPECT_EQ(count_of(server, "turn_credentials"), 1u);
        const std::optional<TurnCredentials> turn = s.turn_credentials();
        // No credentials and credentials without URLs both count as 0 here.
        EXPECT_EQ(turn ? turn->urls.size() : 0u, script.servers);
        if (script.servers > 0) {
            EXPECT_EQ(turn->username, "1800000000:zoe");
            EXPECT_EQ(turn->credential, "bWFj");
        }
        // The refusal of the request is nobody else's news.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
}

// The own profile: our relay answers with it; one of the base protocol refuses
// the unknown request, which stays out of the error hook.
TEST_F(ScriptedRelayTest, OwnProfileIsHeardAndABaseRelaysRefusalIsNobodysNews) {
    const std::vector<std::pair<const char*, Json>> scripts = {
        {"answered", Json{{"type", "profile"},
                          {"profile", {{"id", "zoe"}, {"avatar_id", "red_fox"}, {"bio", "hi"}}}}},
        {"unknown type", Json{{"type", "error"}, {"reason", "unknown message type 'get_profile'"}}},
    };
    for (const auto& [name, reply] : scripts) {
        SCOPED_TRACE(name);
        TestRelayServer server;
        server.on_text = [&server, &reply](const QString& text) {
            const std::string type = Json::parse(text.toStdString()).value("type", "");
            if (type == "list_contacts") {
                server.send_text(QStringLiteral(R"({"type":"contacts_list","contacts":[]})"));
            } else if (type == "get_profile") {
                server.send_text(QString::fromStdString(reply.dump()));
            }
        };
        GuiSession s("zoe", false, options_for(server));
        make_returning(s);
        std::vector<std::string> errors;
        std::vector<UserSummary> heard;
        s.on_error = [&](const std::string& reason) { errors.push_back(reason); };
        s.on_profile = [&](const UserSummary& p) { heard.push_back(p); };
        run_task(s.connect());
        run_task(s.get_profile());
        // The end of get_profile() does not show that the server has read the request, so its
        // arrival is waited for.
        ASSERT_TRUE(wait_until([&] { return count_of(server, "get_profile") == 1; }, 5s));
        // The answer still has to travel back, and a refusal gives no event to wait for: it must
        // show up in neither hook.
        wait_until([] { return false; }, 200ms);
        EXPECT_TRUE(errors.empty()) << errors.front();
        // operator[] on a const Json needs the key to exist; both replies have a type.
        if (reply["type"] == "profile") {
            ASSERT_EQ(heard.size(), 1u);
            EXPECT_EQ(heard[0].bio, "hi");
            EXPECT_EQ(heard[0].avatar_id, "red_fox");
        } else {
            EXPECT_TRUE(heard.empty());
        }
    }
}

} // namespace
} // namespace vesparo::test
