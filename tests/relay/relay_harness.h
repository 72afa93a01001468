#pragma once
// Runs the real vesparo-relay process on 127.0.0.1 and talks to it through plain
// QWebSockets that trust only the throwaway test CA.
#include <QProcess>
#include <QSslSocket>
#include <QStringList>
#include <QTemporaryDir>
#include <QWebSocket>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sodium_wrapper.h"
#include "test_postgres.h"

namespace vesparo::test {

using ojson = nlohmann::ordered_json;

inline constexpr int WAIT_MS = 5000;
// How long a refusal may take: well under the client's 10 s wait for a reply and the
// relay's challenge time-out, so that a refusal never looks like a silent relay.
inline constexpr int PROMPT_MS = 3000;

// Spins the event loop until pred() holds or timeout_ms passes; returns pred().
bool spin_until(const std::function<bool()>& pred, int timeout_ms = WAIT_MS);
// Spins the event loop for a fixed time.
void spin_for(int ms);

// ca.pem, server.pem and server.key, made once per test program.
const QString& cert_dir();

class RelayProcess {
public:
    // Starts at once; extra arguments are appended to the command line.
    explicit RelayProcess(const QString& db_path, const QStringList& extra = {}, bool tls = true);
    ~RelayProcess();

    void kill9();
    void stop(); // SIGTERM, waits for the exit
    void restart();
    bool running() const;
    uint16_t port() const { return port_; }
    QString url() const;
    std::string output() const { return out_; }

private:
    void start();

    QString db_;
    QStringList extra_;
    bool tls_;
    std::unique_ptr<QProcess> proc_;
    std::string out_;
    uint16_t port_ = 0;
};

// A user's key material, made with libsodium as the real client does.
struct TestIdentity {
    Bytes ed_seed, ed_pub, x_priv, x_pub, spk_priv, spk_pub, spk_sig;
    std::vector<std::string> one_time_pubs; // Base64

    static TestIdentity make(int one_time_count = 5);
    ojson register_msg(const std::string& user_id) const;
    std::string sign_challenge(const std::string& nonce_b64, const std::string& user_id) const;
};

class TestClient {
public:
    explicit TestClient(const RelayProcess& relay);
    ~TestClient();

    bool connected() const { return connected_; }
    bool closed() const { return closed_; }
    int close_code() const;

    void send(const ojson& msg);
    void send_raw(const QString& text);
    void send_binary(const QByteArray& data);

    // Next frame, or absent after timeout_ms (or when the link is gone and nothing is left).
    std::optional<ojson> next(int timeout_ms = WAIT_MS);
    // Next frame, which must be of `type`; fails the test otherwise.
    ojson expect(const std::string& type, int timeout_ms = WAIT_MS);
    // Reads frames until one of `type` arrives, dropping the others.
    std::optional<ojson> next_of(const std::string& type, int timeout_ms = WAIT_MS);
    // Frames that arrive until nothing comes for quiet_ms.
    std::vector<ojson> drain(int quiet_ms = 300);
    bool wait_closed(int timeout_ms = WAIT_MS);
    // A list_contacts round trip: everything sent before it has been carried out.
    // Returns the frames that came before the reply.
    std::vector<ojson> sync();

    // hello + register for a user ID the relay lets this client have; returns the device ID.
    std::string hello_register(const std::string& user_id, const TestIdentity& id,
                               bool anonymous = false);
    // hello + signed answer to the challenge for a registered user.
    void hello_auth(const std::string& user_id, const TestIdentity& id);

private:
    QWebSocket ws_;
    std::deque<ojson> inbox_;
    bool connected_ = false;
    bool closed_ = false;
};

ojson make_envelope(const std::string& from, const std::string& to, const std::string& text);
// The relay's confirmation that it stored the envelope.
ojson sent_reply(const std::string& envelope_id);
// The confirmations of these envelopes, in order.
std::vector<ojson> sent_replies(const std::vector<ojson>& envelopes);
// Takes the "sent" confirmations out of `frames`; returns their envelope IDs in order.
std::vector<std::string> take_sent(std::vector<ojson>& frames);

// Each client asks twice for `owner`'s bundle, every request out before any
// reply is read: the one-time prekeys handed out, and how many bundles had none.
struct PrekeyHandout {
    std::multiset<std::string> handed_out;
    int without = 0;
};
PrekeyHandout fetch_bundles_at_once(std::vector<std::unique_ptr<TestClient>>& clients,
                                    const std::string& owner);

// A TCP connection to the relay that sends `bytes` (perhaps none) and then nothing.
std::unique_ptr<QTcpSocket> idle_tcp(const RelayProcess& relay, const QByteArray& bytes = {});

// TLS and WebSocket done by hand, so the test decides when to stop reading: after
// stop_reading() it takes nothing more off the socket.
class RawWsClient {
public:
    explicit RawWsClient(const RelayProcess& relay);
    ~RawWsClient();
    bool upgraded() const { return upgraded_; }
    void send_text(const std::string& text);
    // Keeps the TCP connection open on a duplicate descriptor that is never read, and
    // drops the Qt socket (without a TLS close, which would tell the relay).
    void stop_reading();

private:
    QSslSocket sock_;
    bool upgraded_ = false;
    int held_fd_ = -1;
};

} // namespace vesparo::test
