// TURN credentials for signed-in clients: coturn's shared-secret scheme, checked
// against an HMAC-SHA1 computed here with Qt's own implementation.
#include <QCryptographicHash>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

const char* const SECRET = "shared-with-the-turn-server";
// The relay's credential lifetime (turn_credentials.h): the expiry is checked against it.
constexpr int64_t TTL_SECONDS = 12 * 3600;

// Writes text to turn.secret inside dir and returns the path. The name is fixed, so a second call
// with the same dir replaces the first file; the start-up test therefore makes its other files by
// itself. The mode is set explicitly after closing, which keeps the result independent of the
// umask.
QString write_secret(const QTemporaryDir& dir, const QByteArray& text, QFile::Permissions perms) {
    const QString path = dir.path() + "/turn.secret";
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    EXPECT_TRUE(f.setPermissions(perms));
    return path;
}

constexpr QFile::Permissions OWNER_ONLY = QFile::ReadOwner | QFile::WriteOwner;

int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The username has the form "expiry:user", and the credential is the Base64 text of the HMAC over
// that whole string. The TURN server can thus recompute it from the username and the shared
// secret, without asking the relay about alice.
TEST(RelayTurn, SignedInClientGetsCredentialsTheTurnServerCanCheck) {
    QTemporaryDir dir;
    const QString secret = write_secret(dir, QByteArray(SECRET) + "\n", OWNER_ONLY);
    RelayProcess relay(dir.path() + "/relay.db",
                       {"--turn-url", "turn:127.0.0.1:3479", "--turn-url",
                        "turn:127.0.0.1:3479?transport=tcp", "--turn-secret-file", secret});
    TestClient alice(relay);
    alice.hello_register("alice", TestIdentity::make());
    // Read before the request, so that the expiry is checked against a range and a slow run can't
    // fail. If before is 1000 and the clock reads 1002 at the later check, the expiry has to lie
    // between 44200 and 44202.
    const int64_t before = unix_now();
    alice.send({{"type", "turn_credentials"}});
    const ojson reply = alice.expect("turn_credentials");
    EXPECT_EQ(reply["urls"],
              ojson::array({"turn:127.0.0.1:3479", "turn:127.0.0.1:3479?transport=tcp"}));
    EXPECT_EQ(reply["ttl"], TTL_SECONDS);
    const std::string username = reply["username"];
    const size_t colon = username.find(':');
    // Has to stop the test here: npos + 1 wraps to 0, so the code below would take the entire
    // username for the user part.
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(username.substr(colon + 1), "alice");
    const int64_t expiry = std::stoll(username.substr(0, colon));
    EXPECT_GE(expiry, before + TTL_SECONDS);
    EXPECT_LE(expiry, unix_now() + TTL_SECONDS);
    // The secret file's trailing newline is not part of the secret.
    const QByteArray mac = QMessageAuthenticationCode::hash(QByteArray::fromStdString(username),
                                                            SECRET, QCryptographicHash::Sha1);
    EXPECT_EQ(reply["credential"], mac.toBase64().toStdString());
}

// A relay started without TURN options still answers the request, with an empty list instead of an
// error, so a client needs no separate case for it.
TEST(RelayTurn, RelayWithoutTurnAnswersWithNoServersAndOnlySignedInClientsAsk) {
    QTemporaryDir dir;
    RelayProcess relay(dir.path() + "/relay.db");
    TestClient alice(relay);
    alice.hello_register("alice", TestIdentity::make());
    alice.send({{"type", "turn_credentials"}});
    const ojson reply = alice.expect("turn_credentials");
    EXPECT_EQ(reply["urls"], ojson::array());

    // The hello names a user that was never registered. The same connection then asks for
    // credentials, which shows that the refusal depends on signing in and not on being connected.
    TestClient stranger(relay);
    stranger.send({{"type", "hello"}, {"user_id", "nobody"}});
    stranger.next_of("not_registered");
    stranger.send({{"type", "turn_credentials"}});
    const ojson refused = stranger.expect("error");
    EXPECT_EQ(refused["reason"], "not registered: send register first");
}

// Each case starts a relay that must exit by itself with code 2 and name the problem on stderr.
TEST(RelayTurn, RefusesUnusableTurnOptionsAtStart) {
    QTemporaryDir dir;
    const QString good = write_secret(dir, SECRET, OWNER_ONLY);
    const QString open_file = dir.path() + "/open.secret";
    QFile::copy(good, open_file);
    // Mode 0604: the content is that of the good file, so the read bit for others is what the
    // relay has to object to.
    QFile(open_file).setPermissions(OWNER_ONLY | QFile::ReadOther);
    const QString empty = dir.path() + "/empty.secret";
    QFile e(empty);
    ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    // Two bytes on disk, but nothing is left once whitespace is stripped; the relay has to judge
    // the stripped secret, not the file size.
    e.write(" \n");
    e.close();
    e.setPermissions(OWNER_ONLY);
    const QString large = dir.path() + "/large.secret";
    QFile l(large);
    ASSERT_TRUE(l.open(QIODevice::WriteOnly));
    l.write(QByteArray(5000, 'x'));
    l.close();
    l.setPermissions(OWNER_ONLY);
    const QString url = "turn:127.0.0.1:3479";
    struct Case {
        QStringList args;
        const char* says;
    };
    // From the third case on, both options are given, so the "go together" check can't hide the
    // fault under test. The last case passes the temporary folder itself, a path that exists but
    // is no file.
    const std::vector<Case> cases = {
        {{"--turn-url", url}, "go together"},
        {{"--turn-secret-file", good}, "go together"},
        {{"--turn-url", "stun:127.0.0.1:3478", "--turn-secret-file", good}, "--turn-url needs"},
        {{"--turn-url", "turn:user:pw@host:3478", "--turn-secret-file", good}, "--turn-url needs"},
        {{"--turn-url", url, "--turn-secret-file", open_file}, "readable by everyone"},
        {{"--turn-url", url, "--turn-secret-file", empty}, "empty"},
        {{"--turn-url", url, "--turn-secret-file", large}, "larger than"},
        {{"--turn-url", url, "--turn-secret-file", dir.path() + "/missing"}, "No such file"},
        {{"--turn-url", url, "--turn-secret-file", dir.path()}, "not a regular file"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.args.join(' ').toStdString());
        QProcess p;
        // The remaining options are valid and need no fixed port or file, which leaves the TURN
        // options as the cause of the exit. A relay that accepted them and went on serving would
        // fail the wait below after ten seconds.
        p.start(RELAY_BINARY, tc.args + QStringList{"--listen", "127.0.0.1:0", "--db", ":memory:"});
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_NE(p.readAllStandardError().indexOf(tc.says), -1);
    }
}

} // namespace
} // namespace vesparo::test
