// vesparo-bench-session: figures of the messaging session over the real relay
// on loopback (TLS):
//  1. text latency, send_to_peer -> the peer's on_message, beside a bare relay
//     round trip (list_contacts -> contacts_list) on the same connection;
//  2. draining a backlog of queued envelopes from many peers at log-in
//     (decrypt, store, ack).
// Bounded run; prints figures, asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "event_wait.h"
#include "session.h"
#include "sodium_wrapper.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace vesparo::bench {
namespace {

constexpr int LATENCY_SAMPLES = 300;
constexpr int BACKLOG_PEERS = 20;
constexpr int BACKLOG_PER_PEER = 500;

using vesparo::test::wait_until;

template <class T> void run(QCoro::Task<T> task) {
    bool done = false;
    std::exception_ptr error;
    [](QCoro::Task<T> t, bool& d, std::exception_ptr& e) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            e = std::current_exception();
        }
        d = true;
    }(std::move(task), done, error);
    if (!wait_until([&] { return done; }, 120s)) {
        throw std::runtime_error("task did not finish");
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

struct Stats {
    double median_ms;
    double p99_ms;
};

Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

class Relay {
public:
    Relay(const fs::path& dir) {
        QProcess certs;
        certs.start("bash", {VESPARO_MAKE_CERTS, QString::fromStdString((dir / "certs").string())});
        if (!certs.waitForFinished(30000) || certs.exitCode() != 0) {
            throw std::runtime_error("make-certs.sh failed");
        }
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port_ = probe.serverPort();
        probe.close();
        proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_.setStandardOutputFile(QProcess::nullDevice());
        // Limits raised for bulk traffic from one connection; durability as in
        // normal use (full sync).
        proc_.start(VESPARO_RELAY_BIN,
                    {"--listen", QString("127.0.0.1:%1").arg(port_), "--cert",
                     QString::fromStdString((dir / "certs/server.pem").string()), "--key",
                     QString::fromStdString((dir / "certs/server.key").string()), "--db",
                     QString::fromStdString((dir / "relay.db").string()), "--max-queued", "100000",
                     "--max-queued-per-sender", "100000", "--max-requests-per-second", "1000000"});
        if (!proc_.waitForStarted(10000)) {
            throw std::runtime_error("relay did not start");
        }
        if (!wait_until(
                [&] {
                    QTcpSocket s;
                    s.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port_));
                    return s.waitForConnected(200);
                },
                10s)) {
            throw std::runtime_error("relay is not listening");
        }
        ::setenv("SSL_CERT_FILE", (dir / "certs/ca.pem").c_str(), 1);
    }
    ~Relay() {
        proc_.terminate();
        if (!proc_.waitForFinished(5000)) {
            proc_.kill();
            proc_.waitForFinished(5000);
        }
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_); }

private:
    int port_ = 0;
    QProcess proc_;
};

std::unique_ptr<GuiSession> signup(const Relay& relay, const std::string& id, bool anonymous) {
    GuiSessionOptions o;
    o.relay_url = relay.url();
    auto s = std::make_unique<GuiSession>(id, anonymous, o);
    auto reg =
        s->setup_new_identity(anonymous ? std::nullopt : std::optional<std::string>("pw-" + id));
    run(s->connect());
    run(s->register_device(reg));
    return s;
}

void latency(const Relay& relay) {
    auto alice = signup(relay, "alice", false);
    auto bob = signup(relay, "bob", false);
    int received = 0;
    bob->on_message = [&](const std::string&, const std::string&, bool) { ++received; };
    int lists = 0;
    alice->on_contacts_list = [&](const std::vector<UserSummary>&) { ++lists; };

    run(alice->send_to_peer("bob", "warm-up"));
    wait_until([&] { return received == 1; }, 10s);

    std::vector<double> text_ms, rtt_ms;
    for (int i = 0; i < LATENCY_SAMPLES; ++i) {
        const int before = received;
        const auto t0 = Clock::now();
        run(alice->send_to_peer("bob", "sample " + std::to_string(i)));
        if (!wait_until([&] { return received > before; }, 10s)) {
            throw std::runtime_error("a text did not arrive");
        }
        text_ms.push_back(ms_since(t0));

        const int lists_before = lists;
        const auto t1 = Clock::now();
        run(alice->list_contacts());
        if (!wait_until([&] { return lists > lists_before; }, 10s)) {
            throw std::runtime_error("no contacts_list");
        }
        rtt_ms.push_back(ms_since(t1));
    }
    const Stats t = stats(text_ms);
    const Stats r = stats(rtt_ms);
    std::printf(
        "text latency send_to_peer -> on_message (%d samples): median %.3f ms, p99 %.3f ms\n",
        LATENCY_SAMPLES, t.median_ms, t.p99_ms);
    std::printf(
        "bare relay round trip list_contacts -> contacts_list:   median %.3f ms, p99 %.3f ms\n",
        r.median_ms, r.p99_ms);
    std::printf("ratio (median): %.2f x   (target <= 3 x)\n", t.median_ms / r.median_ms);

    // On the text's path: one store rewrite (fsync) at each end, both in this
    // one process, plus the relay's durable commit of the envelope.
    std::vector<double> save_ms;
    SessionStore store(bob->store().sessions_path(), bob->store().salt_path());
    store.unlock("pw-bob");
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        store.save(bob->ratchet_sessions());
        save_ms.push_back(ms_since(t0));
    }
    const Stats sv = stats(save_ms);
    std::printf("one session-store rewrite (1 session, fsync): median %.3f ms, p99 %.3f ms\n",
                sv.median_ms, sv.p99_ms);
}

void backlog(const Relay& relay) {
    // The recipient signs up, then goes offline.
    signup(relay, "drain", false).reset();

    const auto t_fill = Clock::now();
    std::vector<std::unique_ptr<GuiSession>> peers;
    for (int p = 0; p < BACKLOG_PEERS; ++p) {
        // Anonymous senders keep their sessions in memory only: filling the
        // queue is not what is measured.
        peers.push_back(signup(relay, "anon_peer" + std::to_string(p), true));
    }
    for (int i = 0; i < BACKLOG_PER_PEER; ++i) {
        for (auto& peer : peers) {
            run(peer->send_to_peer("drain", "queued text " + std::to_string(i)));
        }
    }
    int lists = 0;
    peers.front()->on_contacts_list = [&](const std::vector<UserSummary>&) { ++lists; };
    for (auto& peer : peers) {
        run(peer->list_contacts()); // every peer's texts are queued at the relay
    }
    wait_until([&] { return lists == 1; }, 30s);
    std::printf("filled the queue with %d envelopes from %d peers in %.1f s\n",
                BACKLOG_PEERS * BACKLOG_PER_PEER, BACKLOG_PEERS, ms_since(t_fill) / 1000.0);

    GuiSessionOptions o;
    o.relay_url = relay.url();
    GuiSession drain("drain", false, o);
    drain.unlock_existing_identity("pw-drain");
    drain.device_id = drain.load_device_id();
    int received = 0;
    drain.on_message = [&](const std::string&, const std::string&, bool) { ++received; };
    const int total = BACKLOG_PEERS * BACKLOG_PER_PEER;
    const auto t0 = Clock::now();
    run(drain.connect());
    if (!wait_until([&] { return received >= total; }, 120s)) {
        throw std::runtime_error("backlog not drained: " + std::to_string(received));
    }
    const double drain_ms = ms_since(t0);
    std::printf("backlog of %d envelopes from %d peers: decrypted, stored and acked in %.3f s "
                "(%.0f envelopes/s; target <= 3 s)\n",
                total, BACKLOG_PEERS, drain_ms / 1000.0, total / (drain_ms / 1000.0));

    // Everything was acked: nothing comes again at the next log-in.
    int redelivered = 0;
    {
        wait_until([] { return false; }, 200ms);
        GuiSession again("drain", false, o);
        again.unlock_existing_identity("pw-drain");
        again.device_id = again.load_device_id();
        again.on_message = [&](const std::string&, const std::string&, bool) { ++redelivered; };
        run(again.connect());
        wait_until([] { return false; }, 1s);
    }
    std::printf("redelivered at the next log-in: %d\n", redelivered);
}

} // namespace
} // namespace vesparo::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::string tmpl = (fs::temp_directory_path() / "vesparo-bench-session-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        return 1;
    }
    const fs::path dir = tmpl;
    ::setenv("HOME", dir.c_str(), 1);
    // Sign-up and log-in cost is not measured here: cheap Argon2id limits.
    vesparo::set_kdf_limits({1, 8u << 20});
    int rc = 0;
    try {
        vesparo::bench::Relay relay(dir);
        vesparo::bench::latency(relay);
        vesparo::bench::backlog(relay);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesparo-bench-session: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
