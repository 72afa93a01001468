// TLS trust of the relay client: which CA bundle it takes, and refusals.
#include <string>

#include <QFile>
#include <gtest/gtest.h>

#include "qt_test_support.h"
#include "relay_client.h"
#include "test_certs.h"
#include "test_relay_server.h"
#include "tls_trust.h"

namespace vesparo::test {
namespace {

using namespace std::chrono_literals;

// SSL_CERT_FILE belongs to the whole process, so TearDown clears it whatever the test did;
// otherwise one test's CA file would decide the next test's trust.
class TlsTrustTest : public ::testing::Test {
protected:
    void SetUp() override { certs = &test_certs(); }
    void TearDown() override {
        qunsetenv("SSL_CERT_FILE");
        spin_for(20ms);
    }
    const TestCerts* certs = nullptr;
};

struct RefusalCase {
    const char* name;
    // Pointers to members, resolved as certs->*c.cert, so a case names which pair to serve without
    // holding a path itself.
    QString TestCerts::*cert;
    QString TestCerts::*key;
    const char* reason; // part of Qt's wording of the TLS error
};

// Each case has one fault. The first certificate fits the host but has an unknown signer; the
// second has the trusted signer but names another host. Checking the reason text makes a refusal
// for the wrong cause fail the test.
TEST_F(TlsTrustTest, RefusesUnknownCaAndWrongHostName) {
    const RefusalCase cases[] = {
        {"certificate from an unknown CA", &TestCerts::other_server, &TestCerts::other_server_key,
         "issuer certificate"},
        {"certificate for another host name", &TestCerts::wronghost, &TestCerts::wronghost_key,
         "host name did not match"},
    };
    qputenv("SSL_CERT_FILE", certs->ca.toUtf8());
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestRelayServer server(certs->*c.cert, certs->*c.key);
        RelayClient client(server.url(), "alice");
        try {
            run(client.connect());
            ADD_FAILURE() << "connect succeeded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(client.is_connected());
        // Lets the event loop deliver any frame the client might have sent despite the refusal;
        // without it the empty check could pass too early.
        spin_for(30ms);
        EXPECT_TRUE(server.frames().empty());
    }
}

TEST_F(TlsTrustTest, WithoutFileSourceFallsBackToSystemStoreWhichDoesNotKnowTestCa) {
    qunsetenv("SSL_CERT_FILE");
    // The expected log says this file does not exist, so a bundled CA file lying there would
    // change the outcome and the test stops early.
    ASSERT_FALSE(QFile::exists(bundled_ca_file_path()));
    TestRelayServer server(certs->server, certs->server_key);
    RelayClient client(server.url(), "alice");
    // The client is already built here, so the expected lines have to come from connect().
    testing::internal::CaptureStdout();
    EXPECT_THROW(run(client.connect()), Error);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[ws_client] SSL: file failed (SSL_CERT_FILE is not set and " +
                       bundled_ca_file_path().toStdString() +
                       " does not exist), trying system\n"
                       "[ws_client] SSL: system CA bundle loaded\n");
}

// The expected line names only the path from SSL_CERT_FILE, not the bundled one as in the test
// above. The failure is not fatal: a configuration still comes back, built from the system store.
TEST_F(TlsTrustTest, UnreadableFileSourceIsLoggedAndSkipped) {
    const QString missing = certs->dir + "/no-such-ca.pem";
    qputenv("SSL_CERT_FILE", missing.toUtf8());
    testing::internal::CaptureStdout();
    const auto config = make_tls_configuration(default_ca_sources());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(out, "[ws_client] SSL: file failed (" + missing.toStdString() +
                       " does not exist), trying system\n"
                       "[ws_client] SSL: system CA bundle loaded\n");
}

TEST_F(TlsTrustTest, FileSourceTrustsOnlyItsOwnCertificates) {
    qputenv("SSL_CERT_FILE", certs->ca.toUtf8());
    testing::internal::CaptureStdout();
    const auto config = make_tls_configuration(default_ca_sources());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ws_client] SSL: file CA bundle loaded\n");
    ASSERT_TRUE(config.has_value());
    // A size of exactly 1 shows that the file's list stands alone and is not added to the
    // system's. ASSERT also keeps front() from running on an empty list.
    ASSERT_EQ(config->caCertificates().size(), 1);
    EXPECT_EQ(config->caCertificates().front(), load_ca_file(certs->ca).front());
    EXPECT_EQ(config->peerVerifyMode(), QSslSocket::VerifyPeer);
}

TEST_F(TlsTrustTest, NoSourceLeftLogsNoneLine) {
    // The two messages differ so that each can be traced: "gone" must appear beside the name of
    // the next source, and "also gone" in the closing line, where no source is left to name.
    const std::vector<CaBundleSource> sources = {
        {"first", []() -> QList<QSslCertificate> { throw Error("gone"); }},
        {"second", []() -> QList<QSslCertificate> { throw Error("also gone"); }},
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(make_tls_configuration(sources).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[ws_client] SSL: first failed (gone), trying second\n"
              "[ws_client] SSL: NONE -- wss will fail (also gone)\n");
}

TEST_F(TlsTrustTest, FileWithoutCertificatesIsRefused) {
    // The key file exists and is PEM, so the refusal is about its content and not about a missing
    // file.
    EXPECT_THROW(load_ca_file(certs->server_key), Error);
}

} // namespace
} // namespace vesparo::test
