// Invite links from outside: the link forms, the single-instance socket with
// hostile callers, and the program's processes joining a group on the real relay.
#include "desktop_harness.h"
#include "detached.h"
#include "invite_link.h"
#include "session.h"
#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace vesparo::test {
namespace {

// Host and port that web links must match in the table below. The port counts: the same host with
// port 9999 is refused.
const QString HOST = QStringLiteral("localhost:8765");

TEST(InviteLink, TokensOfTheTwoFormsAndNothingElse) {
    // The longest token accepted. The table has it once as it is and once with one more character,
    // which is refused.
    const QString t128(128, QLatin1Char('a'));
    // Each link stands with the token it must give, or nullopt when it must be refused. Accepted
    // forms may have white space around them, capitals in the scheme and host, or no scheme before
    // the web host. A query, a fragment, a user name, a port on the vesparo form, an escaped slash
    // or a further path part makes the whole link invalid; none of these is cut off to save the
    // token.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QStringLiteral("vesparo://join/0123abcdef"), QStringLiteral("0123abcdef")},
        {QStringLiteral("  vesparo://join/ab_CD-9\n"), QStringLiteral("ab_CD-9")},
        {QStringLiteral("https://localhost:8765/invite/abc"), QStringLiteral("abc")},
        {QStringLiteral("HTTPS://LocalHost:8765/invite/abc"), QStringLiteral("abc")},
        {QStringLiteral("localhost:8765/invite/abc"), QStringLiteral("abc")},
        {QStringLiteral("vesparo://join/") + t128, t128},
        {QStringLiteral("vesparo://join/") + t128 + QLatin1Char('a'), std::nullopt},
        {QStringLiteral("vesparo://join/"), std::nullopt},
        {QStringLiteral("vesparo://join/abc/def"), std::nullopt},
        {QStringLiteral("vesparo://join/a%2Fb"), std::nullopt},
        {QStringLiteral("vesparo://join/<script>"), std::nullopt},
        {QStringLiteral("vesparo://join/abc#x"), std::nullopt},
        {QStringLiteral("vesparo://join:99/abc"), std::nullopt},
        {QStringLiteral("vesparo://leave/abc"), std::nullopt},
        {QStringLiteral("vesparo:join/abc"), std::nullopt},
        {QStringLiteral("https://localhost:8765/invite/abc?next=x"), std::nullopt},
        {QStringLiteral("https://me@localhost:8765/invite/abc"), std::nullopt},
        {QStringLiteral("https://localhost:9999/invite/abc"), std::nullopt},
        {QStringLiteral("https://evil.example/invite/abc"), std::nullopt},
        {QStringLiteral("http://localhost:8765/invite/abc"), std::nullopt},
        {QStringLiteral("https://localhost:8765/join/abc"), std::nullopt},
        {QStringLiteral("file:///etc/passwd"), std::nullopt},
        {QStringLiteral("vesparo://join/") + QString(2000, QLatin1Char('a')), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& [link, token] : cases) {
        EXPECT_EQ(invite_token_from_link(link, HOST), token) << link.toStdString();
    }
    // The host as the window is built with may carry the scheme.
    EXPECT_EQ(invite_token_from_link(QStringLiteral("https://invite.test/invite/t1"),
                                     QStringLiteral("https://invite.test")),
              QStringLiteral("t1"));
}

// A private folder (0700) for sockets, as the user's runtime folder is.
struct RuntimeDir {
    // Deletes the folder when it is destroyed, so a RuntimeDir is declared before the gates that
    // use its socket.
    QTemporaryDir dir;
    RuntimeDir() {
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner);
    }
    // The client processes get this folder as XDG_RUNTIME_DIR and choose the socket name
    // themselves. The name here has to be the same as theirs, or raw_call in the process tests
    // would reach no gate.
    QString socket() const { return dir.filePath(QStringLiteral("vesparo-instance")); }
};

// hand_over blocks, so it runs on a thread of its own while this loop serves.
bool hand_over_from_thread(const SingleInstance& gate, const QStringList& links) {
    auto done = std::async(std::launch::async, [&] { return gate.hand_over(links); });
    // wait_until keeps this thread's event loop running, and the listening gate answers from that
    // loop.
    wait_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
               10s);
    // Waits for the thread to end, so the references it captured stay valid for as long as it
    // runs.
    return done.get();
}

// What a raw caller gets back for `bytes`: the reply, and whether the link closed.
QByteArray raw_call(const QString& path, const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(path);
    EXPECT_TRUE(wait_until([&] { return socket.state() == QLocalSocket::ConnectedState; }));
    socket.write(bytes);
    QByteArray reply;
    // Collects the reply until the gate closes the connection or ten seconds pass. An empty result
    // therefore means that no answer came. The last readAll takes bytes that arrived together with
    // the close.
    wait_until(
        [&] {
            reply += socket.readAll();
            return socket.state() == QLocalSocket::UnconnectedState;
        },
        10s);
    return reply + socket.readAll();
}

TEST(SingleInstance, OneListensOthersHandOverAndHostileCallersAreRefused) {
    desktop_env();
    RuntimeDir runtime;
    SingleInstance first(runtime.socket());
    QStringList got;
    QObject::connect(&first, &SingleInstance::link_received,
                     [&](const QString& link) { got << link; });
    ASSERT_TRUE(first.listen());
    const QFileInfo socket_file(runtime.socket());
    // The group's bits count as well as those of others. On Linux, connecting to a local socket
    // needs write permission on it, so these bits decide who can reach the gate.
    const auto others = QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ReadGroup |
                        QFileDevice::WriteGroup;
    EXPECT_TRUE(!(socket_file.permissions() & others));

    SingleInstance second(runtime.socket());
    // The first gate still listens, so the second must not take over its socket.
    EXPECT_FALSE(second.listen());
    // The second link holds a line break and a letter outside ASCII. Links travel one to a line,
    // so the break has to become a space: two links arrive, not three.
    const QStringList links{QStringLiteral("vesparo://join/abc"),
                            QStringLiteral("caf\u00e9 two\nlines")};
    EXPECT_TRUE(hand_over_from_thread(second, links));
    EXPECT_EQ(got, (QStringList{links[0], QStringLiteral("caf\u00e9 two lines")}));

    // Too long a line, too many lines, and one that never ends: refused or
    // closed, nothing passed on, and the gate still serves.
    got.clear();
    // 5000 bytes without a line break are refused for their length; the gate does not wait for the
    // line to end.
    EXPECT_EQ(raw_call(runtime.socket(), QByteArray(5000, 'x')), QByteArray("refused\n"));
    QByteArray many;
    // One line more than the gate takes in a single call.
    for (int i = 0; i < MAX_INSTANCE_LINES + 1; ++i) {
        many += "line\n";
    }
    EXPECT_EQ(raw_call(runtime.socket(), many + "\n"), QByteArray("refused\n"));
    // The lines within the limit were passed on before the extra one was refused, so got is not
    // empty here and is cleared before the next check.
    EXPECT_EQ(got.size(), MAX_INSTANCE_LINES);
    got.clear();
    // The line is never ended and the caller stays connected. The gate closes without a reply, so
    // the result is empty and not "refused".
    EXPECT_EQ(raw_call(runtime.socket(), QByteArray("no end")), QByteArray()); // timed out
    EXPECT_TRUE(got.isEmpty());
    // After the three bad calls an ordinary hand-over still works.
    EXPECT_TRUE(hand_over_from_thread(second, {QStringLiteral("again")}));
    EXPECT_EQ(got, QStringList{QStringLiteral("again")});
}

TEST(SingleInstance, StaleSocketIsReplacedAndAnOpenFolderRefused) {
    desktop_env();
    RuntimeDir runtime;
    {
        // A plain file in the socket's place stands for one left behind by a program that has
        // ended: the path exists but nobody listens.
        QFile stale(runtime.socket());
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance gate(runtime.socket());
    // Called straight on this thread, since no gate here has to answer. With no listener it
    // reports failure, and the caller can then listen itself.
    EXPECT_FALSE(gate.hand_over({QStringLiteral("x")}, 500ms));
    EXPECT_TRUE(gate.listen());

    QTemporaryDir open_dir;
    // Mode 0705: others may list and enter the folder but not write to it. That is already enough
    // for listen to refuse it.
    QFile::setPermissions(open_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                               QFileDevice::ExeOther);
    SingleInstance exposed(open_dir.filePath(QStringLiteral("vesparo-instance")));
    EXPECT_FALSE(exposed.listen());
}

// A child process whose "@@ " lines are collected.
class Child {
public:
    // Standard output is collected for the checks, while errors go to the test's own error output.
    // The reader is connected before the start so that no early line is missed. It captures this,
    // so a Child has to stay where it was made.
    Child(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            output_ += QString::fromUtf8(process_.readAllStandardOutput());
        });
        process_.start(program, args);
    }
    ~Child() {
        // The process is stopped while output_ still exists. output_ is declared after process_
        // and is destroyed first, and the reader writes to it.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    // Looks through all output since the start, so a line printed before the call counts at once.
    // Whole lines are compared: "@@ group cooks" is not found in "@@ group cooks2".
    bool saw(const QString& line, std::chrono::milliseconds limit = 20s) {
        return wait_until([&] { return output_.split(QLatin1Char('\n')).contains(line); }, limit);
    }
    // Also true for a process that could not be started, so the exit code and the output are
    // checked as well.
    bool finished(std::chrono::milliseconds limit = 20s) {
        return wait_until([&] { return process_.state() == QProcess::NotRunning; }, limit);
    }
    bool running() const { return process_.state() == QProcess::Running; }
    int exit_code() const { return process_.exitCode(); }
    const QString& output() const { return output_; }

private:
    QProcess process_;
    QString output_;
};

// The inviter is a session inside the test, and the clients are real processes. They meet at the
// relay, and the clients also meet at the instance socket in this test's own runtime folder.
class InviteProcesses : public testing::Test {
protected:
    RuntimeDir runtime;
    QProcessEnvironment env;
    std::unique_ptr<GuiSession> host;
    std::vector<GroupRecord> created;

    void SetUp() override {
        desktop_env(); // sets HOME and the test CA, which the children take over
        // Copied after desktop_env has changed the environment; an earlier copy would lack those
        // settings.
        env = QProcessEnvironment::systemEnvironment();
        // A folder for each test keeps its clients away from those of other tests and from a
        // client already running on the desktop.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.dir.path());
        host = connect_user(fresh_id("inviter"));
        ASSERT_TRUE(host);
        host->on_group_created = [this](const GroupRecord& g) { created.push_back(g); };
    }
    void TearDown() override {
        if (host) {
            // The callback writes to created, which is destroyed before host. Clearing it keeps a
            // late event from reaching a vector that is gone. host is null when SetUp failed, as
            // TearDown runs then too.
            host->on_group_created = nullptr;
        }
    }
    std::string make_group(const std::string& name) {
        // The count before the call lets a second make_group wait for its own group and not return
        // at once because of the first.
        const size_t before = created.size();
        run_detached(host->create_group(name), "create_group");
        EXPECT_TRUE(wait_until([&] { return created.size() > before; }));
        return created.empty() ? std::string() : created.back().invite_token;
    }
    // The arguments stand in the order the client reads them, with the links last. The client
    // connects through the proxy, so its frames can be counted afterwards.
    std::unique_ptr<Child> client(const std::string& user, const QStringList& links) {
        QStringList args{QString::fromStdString(user),
                         QString::fromStdString(desktop_env().proxy->url()),
                         QStringLiteral("https://invite.test")};
        return std::make_unique<Child>(QStringLiteral(VESPARO_INVITE_CLIENT_BIN), args + links,
                                       env);
    }
};

TEST_F(InviteProcesses, LinkOnTheCommandLineJoinsWithNoClientRunning) {
    const std::string token = make_group("hikers");
    const std::string user = fresh_id("newcomer");
    // Nobody listens yet, so the hand-over fails and this process becomes the running client. It
    // keeps the link until it has signed in and its window is attached.
    auto first = client(user, {QStringLiteral("vesparo://join/") + QString::fromStdString(token)});
    ASSERT_TRUE(first->saw(QStringLiteral("@@ listening"))) << first->output().toStdString();
    ASSERT_TRUE(first->saw(QStringLiteral("@@ group hikers"))) << first->output().toStdString();
    const auto joins = desktop_env().proxy->frames_of(user, "join_group");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["invite_token"], token);
}

TEST_F(InviteProcesses, LaterStartsHandTheirLinksToTheRunningClient) {
    const std::string cooks = make_group("cooks");
    const std::string bakers = make_group("bakers");
    const std::string user = fresh_id("regular");
    auto running = client(user, {});
    // The later starts need a gate that already listens, and the link needs a window to join
    // through.
    ASSERT_TRUE(running->saw(QStringLiteral("@@ ready"))) << running->output().toStdString();

    // The program itself, as the desktop starts it for a vesparo:// link.
    Child program(QStringLiteral(VESPARO_APP_BIN),
                  {QStringLiteral("vesparo://join/") + QString::fromStdString(cooks)}, env);
    ASSERT_TRUE(program.finished());
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_TRUE(program.output().contains(QStringLiteral("Handed the link")));
    ASSERT_TRUE(running->saw(QStringLiteral("@@ group cooks"))) << running->output().toStdString();

    // Junk on the socket and a link of another host: nothing joined, still up.
    EXPECT_EQ(raw_call(runtime.socket(), QByteArray(5000, '\x01')), QByteArray("refused\n"));
    auto stranger = client(
        user, {QStringLiteral("https://evil.example/invite/") + QString::fromStdString(bakers)});
    // The gate passes on any text it accepts as a line, so this hand-over succeeds. The link's
    // host is judged in the running client, which must not join.
    ASSERT_TRUE(stranger->saw(QStringLiteral("@@ handed-over")));
    // Leaves time for a wrong join to reach the proxy. The one frame counted next is the join of
    // "cooks".
    settle(300ms);
    EXPECT_EQ(desktop_env().proxy->frames_of(user, "join_group").size(), 1u);

    // The web form, as the window shows it.
    auto later = client(
        user, {QStringLiteral("https://invite.test/invite/") + QString::fromStdString(bakers)});
    ASSERT_TRUE(later->saw(QStringLiteral("@@ handed-over")));
    ASSERT_TRUE(running->saw(QStringLiteral("@@ group bakers"))) << running->output().toStdString();
    EXPECT_TRUE(running->running());
}

} // namespace
} // namespace vesparo::test
