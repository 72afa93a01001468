// vesparo-bench-relay: load on a real vesparo-relay over loopback TLS.
//
// N clients connect at once. The floor is a bare WebSocket echo through the same
// server and connections (echo frames, enabled by --echo); the relay figure is envelopes from
// client i to client i+1 through the full path (auth, database commit, delivery, ack).
// With --db URI the relays use that PostgreSQL database; with --nodes 2 two relays share
// it and neighbouring clients sit on different nodes, so every envelope crosses nodes.
// Each client keeps one message in flight; every run is bounded by a deadline.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay_config.h"
#include "sodium_wrapper.h"

using ojson = nlohmann::ordered_json;
using namespace vesparo;

namespace {

constexpr int MAX_OPENING = 64;          // TLS handshakes in flight while connecting
constexpr int PHASE_DEADLINE_MS = 40000; // bound of one measured phase

// Waits by running the Qt event loop in slices of about 5 ms, since socket and process signals
// arrive only while a loop runs. The predicate is called repeatedly and must have no side effects.
// It is asked once more at the end, so a condition met during the last slice still counts as
// success.
bool spin_until(const std::function<bool()>& pred, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!pred() && t.elapsed() < timeout_ms) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return pred();
}

// Each client needs a socket here and another in its relay. Child processes inherit the limit, so
// this must run before the relays start. A failure is ignored and shows up later as connections
// that do not open.
void raise_open_files_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Owns one relay process for the lifetime of the object. The constructor returns only once the
// port is known, so url() is valid on any constructed Relay. If it throws, the destructor does not
// run, but QProcess kills its child when the member is destroyed.
class Relay {
public:
    Relay(const QString& certs, const QString& db) {
        // Port 0 lets the system choose a free port, so several nodes can start side by side. The
        // clients send their hello only in run_relay, after connecting and after the echo phase,
        // so the time allowed for authentication has to outlast both.
        QStringList args{"--listen", "127.0.0.1:0", "--db", db, "--cert", certs + "/server.pem",
                         "--key", certs + "/server.key", "--max-requests-per-second", "100000",
                         "--max-queued", "100000", "--auth-timeout", "120",
                         // Every client comes from 127.0.0.1: lift the per-address caps.
                         "--handshake-timeout", "120", "--max-connections", "5000",
                         "--max-connections-per-address", "5000", "--max-registrations-per-address",
                         "100000", "--max-queued-per-sender", "100000", "--echo"};
        proc_.setProgram(QStringLiteral(RELAY_BINARY));
        proc_.setArguments(args);
        // Output is collected only until the port has been found. After that it is still read and
        // thrown away, otherwise QProcess would buffer the log for the whole run.
        QObject::connect(&proc_, &QProcess::readyReadStandardOutput, &proc_, [this] {
            if (port_ == 0)
                out_ += proc_.readAllStandardOutput().toStdString();
            else
                proc_.readAllStandardOutput(); // connection log lines: not needed
        });
        proc_.start();
        spin_until([&] { return listening_port(out_) != 0; }, 10000);
        // port_ stays 0 during the wait so that the handler goes on filling out_; only here does
        // it switch to discarding. Zero means that no port was found within ten seconds.
        port_ = listening_port(out_);
        if (port_ == 0)
            throw std::runtime_error("relay did not start");
    }
    ~Relay() {
        // Asks the process to end and gives it five seconds; one that is still running is killed
        // when proc_ is destroyed.
        proc_.terminate();
        proc_.waitForFinished(5000);
    }
    QUrl url() const { return QUrl(QString("wss://127.0.0.1:%1").arg(port_)); }

private:
    QProcess proc_;
    std::string out_;
    int port_ = 0;
};

// One connection and its counters. Clients live behind unique_ptr because the signal handlers keep
// raw pointers to them, which stay valid when the owners move between vectors. since_send holds a
// single start time, so a client can have only one measured message in flight. Each phase installs
// its own on_frame.
struct Client {
    std::unique_ptr<QWebSocket> ws;
    bool connected = false;
    bool failed = false;
    int sent = 0;
    int received = 0;
    QElapsedTimer since_send;
    std::function<void(const QString&)> on_frame;
};

// Opens n connections with a bounded number of handshakes under way and returns them in order, or
// throws if any did not connect. `opening` counts the attempts still undecided; both signal
// handlers lower it.
std::vector<std::unique_ptr<Client>> connect_all(int n, const QUrl& url, const QString& ca) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(QSslCertificate::fromPath(ca));
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    std::vector<std::unique_ptr<Client>> clients;
    int opening = 0;
    for (int i = 0; i < n; ++i) {
        // The result is not checked: after 20 seconds without a free slot the loop opens the next
        // socket anyway, and the check after the loop decides whether the set is complete.
        spin_until([&] { return opening < MAX_OPENING; }, 20000);
        auto c = std::make_unique<Client>();
        c->ws = std::make_unique<QWebSocket>();
        c->ws->setSslConfiguration(conf);
        Client* raw = c.get();
        QObject::connect(raw->ws.get(), &QWebSocket::connected, [raw, &opening] {
            raw->connected = true;
            --opening;
        });
        // This signal can also end an attempt that never connected. The two flags make each
        // attempt give back its slot once only. A connected client that drops later skips the
        // decrement, so it does not touch `opening`, a local that is gone after the return.
        QObject::connect(raw->ws.get(), &QWebSocket::disconnected, [raw, &opening] {
            if (!raw->connected && !raw->failed)
                --opening;
            raw->failed = true;
        });
        QObject::connect(raw->ws.get(), &QWebSocket::textMessageReceived, [raw](const QString& t) {
            if (raw->on_frame)
                raw->on_frame(t);
        });
        ++opening;
        raw->ws->open(url);
        clients.push_back(std::move(c));
    }
    spin_until([&] { return opening == 0; }, 20000);
    for (auto& c : clients)
        if (!c->connected || c->failed)
            throw std::runtime_error("a client could not connect");
    return clients;
}

// latency_ms gets one entry per completed message, and count is its final size. If a phase hits
// its deadline, both cover only what had completed by then.
struct Result {
    size_t count = 0;
    double seconds = 0;
    std::vector<double> latency_ms;
};

void print(const char* what, int clients, const Result& r, const char* unit) {
    auto lat = r.latency_ms;
    std::sort(lat.begin(), lat.end());
    // Picks by index from the sorted copy: of 10000 samples the median is entry 5000 and p99 entry
    // 9900. The min keeps the index in range, and a phase without any samples prints 0 instead of
    // reading an empty vector.
    auto pct = [&](double p) {
        return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))];
    };
    std::printf("%-28s %5d clients  %9.0f %s/s  round trip median %7.2f ms  p99 %7.2f ms  (%zu in "
                "%.2f s)\n",
                what, clients, double(r.count) / r.seconds, unit, pct(0.5), pct(0.99), r.count,
                r.seconds);
    // Standard output is block-buffered when it goes to a pipe or file; flushing shows the first
    // phase's figures while the second still runs.
    std::fflush(stdout);
}

// Builds a well-formed frame around random bytes; nothing is encrypted. Random bytes in the id
// keep envelopes apart when different senders use the same n. The header is dumped first and so
// travels as a JSON string inside the JSON.
std::string filler_envelope(const std::string& from, const std::string& to, int n) {
    ojson header{{"ratchet_header", {{"dh_pub", b64(Bytes(32, 1))}, {"n", n}}}};
    return ojson{{"type", "send_message"},
                 {"envelope",
                  {{"envelope_id", b64(random_bytes(12)) + std::to_string(n)},
                   {"sender_id", from},
                   {"recipient_id", to},
                   {"sender_device_id", "unknown"},
                   {"recipient_device_id", "unknown"},
                   {"ciphertext", b64(random_bytes(64))},
                   {"header", header.dump()},
                   {"is_prekey_message", false}}}}
        .dump();
}

// Each reply records a sample and sends the client's next frame, so after the first round the
// handlers drive the phase and this function only waits. Returns early results if the deadline
// passes first.
Result run_echo(std::vector<std::unique_ptr<Client>>& clients, int per_client) {
    // As large as an envelope frame, but answered before any parsing.
    std::string body = filler_envelope("u0", "u1", 0);
    // The text around the padding takes 24 characters, so with 26 subtracted the frame is two
    // shorter than the envelope: a body of 500 gives 474 of padding and a frame of 498.
    const QString frame = QString::fromStdString(R"({"type":"echo","pad":")" +
                                                 std::string(body.size() - 26, 'x') + "\"}");
    Result r;
    QElapsedTimer total;
    for (auto& c : clients) {
        Client* raw = c.get();
        raw->on_frame = [raw, &r, per_client, frame](const QString&) {
            r.latency_ms.push_back(double(raw->since_send.nsecsElapsed()) / 1e6);
            ++raw->received;
            // `sent` already includes the frame from the opening loop, so each client sends
            // per_client frames in total.
            if (raw->sent < per_client) {
                ++raw->sent;
                raw->since_send.start();
                raw->ws->sendTextMessage(frame);
            }
        };
    }
    total.start();
    for (auto& c : clients) {
        ++c->sent;
        c->since_send.start();
        c->ws->sendTextMessage(frame);
    }
    const size_t goal = clients.size() * size_t(per_client);
    spin_until([&] { return r.latency_ms.size() >= goal; }, PHASE_DEADLINE_MS);
    r.seconds = double(total.nsecsElapsed()) / 1e9;
    r.count = r.latency_ms.size();
    return r;
}

// Registers every client, then passes envelopes round a ring in which client i writes to client i
// + 1. Needs at least two clients, or a client would write to itself. Uses the connections left
// open by run_echo and replaces their handlers.
Result run_relay(std::vector<std::unique_ptr<Client>>& clients, int per_client) {
    const int n = int(clients.size());
    auto uid = [](int i) { return "bench" + std::to_string(i); };
    // One set of (valid) keys serves every bench user: the relay checks signatures, not
    // uniqueness.
    auto [seed, ed_pub] = generate_ed25519_keypair();
    auto spk = generate_x25519_keypair().second;
    auto x_pub = generate_x25519_keypair().second;
    // The signature must be made with the seed that belongs to ed_pub, since both go out in the
    // same register message.
    const std::string spk_sig = b64(sign(seed, spk));
    int registered = 0;
    for (int i = 0; i < n; ++i) {
        Client* raw = clients[i].get();
        // Counts confirmations by a plain text search; the quotes in the pattern keep it from
        // matching a longer word. The hello and register frames are sent back to back, without
        // waiting for a reply in between.
        raw->on_frame = [&registered](const QString& t) {
            if (t.contains("\"registered\""))
                ++registered;
        };
        raw->ws->sendTextMessage(QString::fromStdString(
            ojson{{"type", "hello"}, {"user_id", uid(i)}, {"is_anonymous", true}}.dump()));
        raw->ws->sendTextMessage(QString::fromStdString(ojson{
            {"type", "register"},
            {"user_id", uid(i)},
            {"identity_pubkey", b64(x_pub)},
            {"identity_ed25519_pubkey", b64(ed_pub)},
            {"signed_prekey", b64(spk)},
            {"signed_prekey_sig", spk_sig},
            {"one_time_prekeys", ojson::array()}}.dump()));
    }
    if (!spin_until([&] { return registered == n; }, PHASE_DEADLINE_MS))
        throw std::runtime_error("registration did not finish");

    Result r;
    QElapsedTimer total;
    // `sent` is raised first, so envelope numbers start at 1. The clock starts before the envelope
    // is built, so the random bytes and the JSON work count towards the latency, unlike in the
    // echo phase, where the frame is prepared once.
    auto send_next = [&](int i) {
        Client* c = clients[i].get();
        ++c->sent;
        c->since_send.start();
        c->ws->sendTextMessage(
            QString::fromStdString(filler_envelope(uid(i), uid((i + 1) % n), c->sent)));
    };
    // All handlers are in place before the first envelope leaves; otherwise an early delivery
    // would reach the registration handler and the ring would stall at that sender.
    for (int i = 0; i < n; ++i) {
        Client* raw = clients[i].get();
        raw->sent = raw->received = 0; // the connections served the echo phase before
        // The client before this one in the ring; adding n keeps the left side from going
        // negative. With n = 4, client 2 hears from 1 and client 0 from 3.
        const int sender = (i + n - 1) % n;
        // `raw` and `sender` change with each pass and must be captured by value. Only a delivered
        // envelope triggers the next send: an error is printed but not retried, so that sender
        // stops and the phase runs on to its deadline.
        raw->on_frame = [&, raw, sender](const QString& t) {
            ojson m = ojson::parse(t.toStdString());
            if (m.value("type", "") != "incoming_message") {
                if (m.value("type", "") == "error")
                    std::fprintf(stderr, "relay error: %s\n", m.value("reason", "").c_str());
                return;
            }
            raw->ws->sendTextMessage(QString::fromStdString(
                ojson{{"type", "ack"}, {"envelope_id", m["envelope"]["envelope_id"]}}.dump()));
            // Sender and receiver live in one process, so the receiver can read the sender's
            // timer. The sample runs from the send to the arrival at the neighbour; the ack goes
            // out first but its handling is not waited for.
            Client* s = clients[sender].get();
            r.latency_ms.push_back(double(s->since_send.nsecsElapsed()) / 1e6);
            if (s->sent < per_client)
                send_next(sender);
        };
    }
    total.start();
    for (int i = 0; i < n; ++i)
        send_next(i);
    const size_t goal = size_t(n) * size_t(per_client);
    spin_until([&] { return r.latency_ms.size() >= goal; }, PHASE_DEADLINE_MS);
    r.seconds = double(total.nsecsElapsed()) / 1e9;
    r.count = r.latency_ms.size();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription("Relay load benchmark over loopback TLS (bounded).");
    p.addHelpOption();
    QCommandLineOption clients_opt("clients", "Connected clients.", "N", "1000");
    QCommandLineOption messages_opt("messages", "Messages per client and phase.", "N", "10");
    QCommandLineOption db_opt("db", "postgresql:// URI of an empty database (default: SQLite).",
                              "URI");
    QCommandLineOption nodes_opt("nodes", "Relay processes sharing the --db database.", "N", "1");
    p.addOptions({clients_opt, messages_opt, db_opt, nodes_opt});
    p.process(app);
    // toInt() gives 0 for text that is not a number, which the clamp turns into the lower bound.
    // The upper bound equals the connection cap passed to each relay.
    const int clients = std::clamp(p.value(clients_opt).toInt(), 2, 5000);
    const int messages = std::clamp(p.value(messages_opt).toInt(), 1, 1000);
    const int nodes = std::clamp(p.value(nodes_opt).toInt(), 1, 8);
    if (nodes > 1 && !p.isSet(db_opt)) {
        std::fprintf(stderr, "vesparo-bench-relay: --nodes needs a PostgreSQL --db\n");
        return 2;
    }
    raise_open_files_limit();

    try {
        // Declared first so that it is destroyed last: the relays use the certificates and, by
        // default, the database in this folder until they stop.
        QTemporaryDir dir;
        QProcess certs;
        certs.start("bash",
                    {QStringLiteral(VESPARO_SOURCE_DIR "/scripts/make-certs.sh"), dir.path()});
        // waitForFinished also returns false when bash could not be started, so that case ends
        // here too.
        if (!certs.waitForFinished(30000) || certs.exitCode() != 0)
            throw std::runtime_error("make-certs.sh failed");
        const QString ca = dir.path() + "/ca.pem";
        const QString db = p.isSet(db_opt) ? p.value(db_opt) : dir.path() + "/bench.db";
        std::vector<std::unique_ptr<Relay>> relays;
        for (int i = 0; i < nodes; ++i)
            relays.push_back(std::make_unique<Relay>(dir.path(), db));
        QElapsedTimer t;
        t.start();
        // Client i on node i % nodes.
        std::vector<std::vector<std::unique_ptr<Client>>> per_node;
        // Shares out the clients so that the first nodes take the remainder: 5 clients on 2 nodes
        // give (5 + 1) / 2 = 3 and 5 / 2 = 2.
        for (int i = 0; i < nodes; ++i)
            per_node.push_back(
                connect_all((clients + nodes - 1 - i) / nodes, relays[size_t(i)]->url(), ca));
        std::vector<std::unique_ptr<Client>> cs;
        // Interleaves the nodes: with two of them, client 3 is entry 1 of node 1. The sizes
        // computed above make each index valid. With an odd count on two nodes the ring closes
        // within one node, as clients 4 and 0 of 5 both sit on node 0.
        for (int i = 0; i < clients; ++i)
            cs.push_back(std::move(per_node[size_t(i % nodes)][size_t(i / nodes)]));
        std::printf("connected %d TLS clients to %d node(s), %s, in %.2f s\n", clients, nodes,
                    p.isSet(db_opt) ? "PostgreSQL" : "SQLite", double(t.elapsed()) / 1000);
        // The echo phase comes first, on connections that have not yet said hello; run_relay then
        // registers them and resets their counters.
        print("bare WebSocket echo (floor)", clients, run_echo(cs, messages), "frames");
        print("relayed envelopes", clients, run_relay(cs, messages), "envelopes");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesparo-bench-relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
