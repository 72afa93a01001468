// Running the relay as a service: options from a file and the metrics endpoint.
#include <QFile>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "relay_harness.h"

namespace vesparo::test {
namespace {

// Starts a relay with options read from a file and checks their effect from outside, over plain
// HTTP and through ordinary clients. free_port picks the port that goes into the file, http_get
// fetches a page from it, and metric_values turns the page into a map the assertions look up by
// name. The second test sets one option both in the file and on the command line and tells from
// the send replies which value counts. The file has to be written and closed before the relay
// starts.
uint16_t free_port() {
    QTcpServer probe;
    // Port 0 lets the system choose an unused port. The listener closes when `probe` goes out of
    // scope, which frees the port for the relay.
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    return probe.serverPort();
}

// One plain HTTP GET; the whole answer, or "" when none came.
std::string http_get(uint16_t port, const std::string& path) {
    QTcpSocket sock;
    sock.connectToHost(QHostAddress::LocalHost, port);
    if (!spin_until([&] { return sock.state() == QAbstractSocket::ConnectedState; }))
        return "";
    sock.write(QByteArray::fromStdString("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray got;
    // The end of the answer is recognised by the server closing the connection, so the headers
    // need no parsing for a length.
    spin_until([&] {
        got += sock.readAll();
        return sock.state() == QAbstractSocket::UnconnectedState;
    });
    // The last readAll picks up bytes that arrived after the loop's final read.
    return (got + sock.readAll()).toStdString();
}

// "name value" lines of a metrics page.
std::map<std::string, double> metric_values(const std::string& page) {
    std::map<std::string, double> out;
    size_t body = page.find("\r\n\r\n");
    // The body starts four bytes after the start of the blank line that ends the headers. An empty
    // page gives an empty map, in which operator[] then yields 0 for any name.
    std::istringstream in(page.substr(body == std::string::npos ? 0 : body + 4));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.find(' ');
        // "vesparo_relay_connections 1" becomes that name with the value 1.0. std::stod throws if
        // no number follows the space.
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

TEST(RelayOperations, OptionsFromAFileAndMetricsOfWhatHappened) {
    QTemporaryDir dir;
    const uint16_t metrics_port = free_port();
    const QString conf = dir.path() + "/relay.conf";
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Covers the accepted spellings at once: a comment line, "name = value", "name value", and a
    // comment after a value. Names are written without the leading dashes.
    f.write(QByteArray("# a comment line\n"
                       "metrics = 127.0.0.1:") +
            QByteArray::number(metrics_port) +
            "\nmax-queued 1   # one queued envelope per recipient\n");
    f.close();
    RelayProcess relay(dir.path() + "/relay.db", {"--config", conf});

    EXPECT_NE(http_get(metrics_port, "/health").find("200 OK\r\n"), std::string::npos);
    EXPECT_NE(http_get(metrics_port, "/nothing").find("404"), std::string::npos);
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    // The temporary client is destroyed at the end of the statement, which leaves bob registered
    // and offline.
    TestClient(relay).hello_register("bob", b);
    TestClient alice(relay);
    alice.hello_register("alice", a);
    // bob's registration connection has closed on the relay's side too.
    ASSERT_TRUE(spin_until([&] {
        return metric_values(http_get(metrics_port, "/metrics"))["vesparo_relay_connections"] == 1;
    }));
    const ojson first = make_envelope("alice", "bob", "one"),
                second = make_envelope("alice", "bob", "two");
    alice.send(ojson{{"type", "send_message"}, {"envelope", first}});
    alice.send(ojson{{"type", "send_message"}, {"envelope", second}});
    auto replies = alice.sync();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], sent_reply(first["envelope_id"]));
    // The file's limit holds: bob's queue is full after one.
    EXPECT_EQ(replies[1]["reason"], "recipient's queue is full");

    auto m = metric_values(http_get(metrics_port, "/metrics"));
    // Only alice is counted here; the HTTP request that fetches the page is not.
    EXPECT_EQ(m["vesparo_relay_connections"], 1);
    EXPECT_EQ(m["vesparo_relay_authenticated_users"], 1);
    // The refused second envelope does not count as stored.
    EXPECT_EQ(m["vesparo_relay_envelopes_stored_total"], 1);
    EXPECT_EQ(m["vesparo_relay_queued_envelopes"], 1);
    // A lower bound, since the relay may commit more often: two registrations and one stored
    // envelope.
    EXPECT_GE(m["vesparo_relay_db_commits_total"], 3);

    TestClient bob(relay);
    bob.hello_auth("bob", b);
    // Reading the envelope first makes sure it has been delivered before the counters are fetched.
    EXPECT_EQ(bob.sync().size(), 1u);
    m = metric_values(http_get(metrics_port, "/metrics"));
    EXPECT_EQ(m["vesparo_relay_envelopes_delivered_total"], 1);
    EXPECT_EQ(m["vesparo_relay_authenticated_users"], 2);
}

TEST(RelayOperations, TheCommandLineWinsOverTheFile) {
    QTemporaryDir dir;
    const QString conf = dir.path() + "/relay.conf";
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("max-queued = 1\n");
    f.close();
    RelayProcess relay(dir.path() + "/relay.db", {"--config", conf, "--max-queued", "5"});
    TestIdentity a = TestIdentity::make(), b = TestIdentity::make();
    TestClient alice(relay);
    alice.hello_register("alice", a);
    TestClient(relay).hello_register("bob", b);
    std::vector<ojson> sent;
    // Two envelopes to an offline bob are enough to tell the values apart: with the file's limit
    // of 1 the second would be refused, with 5 both are stored.
    for (int i = 0; i < 2; ++i) {
        sent.push_back(make_envelope("alice", "bob", std::to_string(i)));
        alice.send(ojson{{"type", "send_message"}, {"envelope", sent.back()}});
    }
    EXPECT_EQ(alice.sync(), sent_replies(sent));
}

} // namespace
} // namespace vesparo::test
