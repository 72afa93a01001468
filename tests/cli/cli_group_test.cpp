// Group texts between vesparo-cli processes through the real relay over TLS:
// each member's copy goes through the one-to-one session with that member.
#include <algorithm>
#include <map>

#include <QProcess>

#include "cli_relay_fixture.h"
#include "frame_rewriting_proxy.h"
#include "session_test_support.h"

namespace vesparo::test {
namespace {

class CliGroupTest : public CliRelayTest {
protected:
    CliResult run(const std::string& user, const char* mode, const QStringList& command,
                  const std::string& relay_url = {}) {
        auto p = start_cli(place(relay_url), user, mode, command);
        return finish_cli(*p, std::chrono::seconds(60));
    }
    CliPlace place(const std::string& relay_url = {}) const {
        return CliPlace{home, relay_url.empty() ? relay_->url() : relay_url, relay_->ca_file()};
    }
    // The record printed by create-group or join-group.
    Json record(const std::string& user, const char* mode, const QStringList& command) {
        const CliResult r = run(user, mode, command);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const auto lines = json_lines(r.out.substr(0, r.out.rfind('\n')));
        EXPECT_EQ(lines.size(), 1u) << r.out;
        return lines.empty() ? Json() : lines.front();
    }
    void send_group(const std::string& user, const std::string& text) {
        const CliResult r =
            run(user, "--login", {"send-group", group_id(), QString::fromStdString(text)});
        EXPECT_EQ(r.exit_code, 0) << user << ": " << r.err;
    }
    // What a listen of `seconds` prints for group texts: (sender, text) in order.
    std::vector<std::pair<std::string, std::string>> group_texts(const std::string& user,
                                                                 int seconds = 4) {
        const CliResult r = run(user, "--login", {"listen", "--timeout", QString::number(seconds)});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::pair<std::string, std::string>> out;
        for (const Json& line : json_lines(r.out.substr(0, r.out.rfind('\n')))) {
            if (line.contains("group")) {
                EXPECT_EQ(line.at("group"), group.at("id")) << line;
                out.emplace_back(line.at("from").get<std::string>(),
                                 line.at("text").get<std::string>());
            }
        }
        last_err = r.err;
        return out;
    }
    QString group_id() const { return QString::fromStdString(group.at("id").dump()); }
    QString token() const {
        return QString::fromStdString(group.at("invite_token").get<std::string>());
    }

    Json group;
    std::string last_err;
};

using Texts = std::vector<std::pair<std::string, std::string>>;

// Texts from each member reach the others in order under the right group and
// sender; a later member gets only later texts; one who left gets none after.
// Each pair's one-to-one session is started by one side only (each member reads
// before writing to a member that wrote first), as between members who talked
// before; both sides starting one at once is not handled by one-to-one sessions.
TEST_F(CliGroupTest, MembersJoinersAndLeavers) {
    group = record("alice", "--signup", {"create-group", "hikers"});
    EXPECT_EQ(group.at("name"), "hikers");
    EXPECT_EQ(group.at("members"), Json::array({"alice"}));
    EXPECT_EQ(record("bob", "--signup", {"join-group", token()}).at("members"),
              Json::array({"alice", "bob"}));
    EXPECT_EQ(record("carol", "--signup", {"join-group", token()}).at("id"), group.at("id"));
    const auto expect_texts = [this](const std::string& user, const Texts& expected) {
        EXPECT_EQ(group_texts(user), expected) << user << ": " << last_err;
    };

    send_group("alice", "a1");
    send_group("alice", "a2");
    expect_texts("bob", {{"alice", "a1"}, {"alice", "a2"}});
    send_group("bob", "b1");
    expect_texts("carol", {{"alice", "a1"}, {"alice", "a2"}, {"bob", "b1"}});
    send_group("carol", "c1");
    EXPECT_EQ(record("dave", "--signup", {"join-group", token()}).at("members"),
              Json::array({"alice", "bob", "carol", "dave"}));
    send_group("alice", "a3");

    expect_texts("bob", {{"carol", "c1"}, {"alice", "a3"}});
    // Read before bob leaves: afterwards his texts are judged by a member list without him.
    expect_texts("alice", {{"bob", "b1"}, {"carol", "c1"}});
    expect_texts("carol", {{"alice", "a3"}});
    const CliResult left = run("bob", "--login", {"leave-group", group_id()});
    ASSERT_EQ(left.exit_code, 0) << left.err;
    EXPECT_EQ(json_lines(left.out.substr(0, left.out.rfind('\n'))),
              std::vector<Json>{Json({{"group", group.at("id")}, {"left", true}})});
    send_group("carol", "c2");

    expect_texts("alice", {{"carol", "c2"}});
    expect_texts("dave", {{"alice", "a3"}, {"carol", "c2"}});
    expect_texts("bob", {});

    // Not a member any more: nothing goes out.
    const CliResult refused = run("bob", "--login", {"send-group", group_id(), "b2"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("not a member of group"), std::string::npos) << refused.err;
}

// A group text whose sender is not in the receiver's copy of the member list
// is dropped with a note; the same sender's one-to-one texts still arrive.
TEST_F(CliGroupTest, TextFromSomeoneNotInTheMemberListIsDropped) {
    group = record("alice", "--signup", {"create-group", "hikers"});
    record("erin", "--signup", {"join-group", token()});
    send_group("erin", "while a member");
    ASSERT_EQ(run("erin", "--login", {"leave-group", group_id()}).exit_code, 0);
    const CliResult direct = run("erin", "--login", {"send", "alice", "one to one"});
    ASSERT_EQ(direct.exit_code, 0) << direct.err;

    const CliResult r = run("alice", "--login", {"listen", "--timeout", "4"});
    EXPECT_EQ(received_texts(r.out), std::vector<std::string>{"one to one"}) << r.out;
    EXPECT_NE(r.err.find("group text from erin to group " + group.at("id").dump() +
                         " dropped: the sender is not a member in our member list"),
              std::string::npos)
        << r.err;
}

// The sender is killed in the middle of a fan-out its outbox paces slowly; its
// next run sends the remaining copies from the outbox, and every member gets
// exactly one.
TEST_F(CliGroupTest, Kill9MidFanOutThenRestartDeliversEachCopyOnce) {
    const std::vector<std::string> members = {"bob", "carol", "dave", "erin", "frank"};
    group = record("alice", "--signup", {"create-group", "hikers"});
    for (const std::string& m : members) {
        record(m, "--signup", {"join-group", token()});
    }
    std::map<std::string, std::unique_ptr<QProcess>> listening;
    for (const std::string& m : members) {
        listening[m] = start_cli(place(), m, "--login", {"listen", "--timeout", "120"});
        std::string err;
        ASSERT_TRUE(wait_for_log(*listening[m], err, "listening as " + m)) << err;
    }
    CliPlace slow = place();
    slow.env = {{"VESPARO_TEST_OUTBOX_FPS", "1"}};
    auto sender = start_cli(slow, "alice", "--login",
                            {"send-group", group_id(), "once each", "--timeout", "60"});
    std::map<std::string, std::string> out;
    auto copies = [&](const std::string& m) {
        out[m] += listening[m]->readAllStandardOutput().toStdString();
        const auto texts = received_texts(out[m]);
        return std::count(texts.begin(), texts.end(), "once each");
    };
    auto delivered = [&] {
        return std::count_if(members.begin(), members.end(),
                             [&](const std::string& m) { return copies(m) > 0; });
    };
    ASSERT_TRUE(wait_until([&] { return delivered() > 0; }, std::chrono::seconds(60)));
    ::kill(static_cast<pid_t>(sender->processId()), SIGKILL);
    sender->waitForFinished(5000);
    wait_until([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_LT(delivered(), static_cast<long>(members.size())) << "the fan-out was not cut";

    // The next run of the sender (any command that signs in) empties the outbox.
    running_.push_back(start_cli(place(), "alice", "--login", {"listen", "--timeout", "60"}));
    EXPECT_TRUE(wait_until([&] { return delivered() == static_cast<long>(members.size()); },
                           std::chrono::seconds(60)));
    wait_until([] { return false; }, std::chrono::seconds(2)); // a second copy would come now
    for (const std::string& m : members) {
        EXPECT_EQ(copies(m), 1) << m << ": " << out[m];
        running_.push_back(std::move(listening[m]));
    }
}

using Toward = FrameRewritingProxy::Toward;

// A relay in the middle that changes the header of every envelope it hands out.
FrameRewritingProxy::Rewrite edit_headers(std::function<void(Json&)> edit) {
    return [edit](Toward toward, const QString& frame) -> std::optional<QString> {
        Json j = Json::parse(frame.toStdString(), nullptr, false);
        if (toward != Toward::Client || j.is_discarded() ||
            j.value("type", "") != "incoming_message") {
            return frame;
        }
        Json header = Json::parse(j["envelope"]["header"].get<std::string>());
        edit(header);
        j["envelope"]["header"] = header.dump();
        return QString::fromStdString(j.dump());
    };
}

// A receiver that ignores the group members of the header (here: a relay in
// the middle takes them out) reads its copy as a one-to-one text from the
// sender; a group ID the relay swaps for another is not bound to the text, and
// the text is dropped with a note.
TEST_F(CliGroupTest, HeaderWithoutGroupReadsAsOneToOneAndASwappedGroupIdIsDropped) {
    FrameRewritingProxy proxy(relay_->url(), test_cert_dir());
    group = record("alice", "--signup", {"create-group", "hikers"});
    const Json other = record("alice", "--login", {"create-group", "cooks"});
    record("bob", "--signup", {"join-group", token()});
    const CliResult bob_joins_other =
        run("bob", "--login",
            {"join-group", QString::fromStdString(other.at("invite_token").get<std::string>())});
    ASSERT_EQ(bob_joins_other.exit_code, 0) << bob_joins_other.err;
    send_group("alice", "seen as one to one");

    proxy.rewrite = edit_headers([](Json& h) {
        h.erase("group_id");
        h.erase("group_id_tag");
    });
    CliResult r = run("bob", "--login", {"listen", "--timeout", "4"}, proxy.url());
    EXPECT_EQ(json_lines(r.out.substr(0, r.out.rfind('\n'))),
              std::vector<Json>{Json({{"from", "alice"}, {"text", "seen as one to one"}})});

    send_group("alice", "moved to another group");
    const std::string other_id = other.at("id").dump();
    proxy.rewrite = edit_headers([other_id](Json& h) { h["group_id"] = other_id; });
    r = run("bob", "--login", {"listen", "--timeout", "4"}, proxy.url());
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("group text from alice dropped: its group ID is not bound to the message"),
              std::string::npos)
        << r.err;
    EXPECT_GE(proxy.rewritten(), 2);
}

} // namespace
} // namespace vesparo::test
