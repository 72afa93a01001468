// vesparo-bench-session: figures of the messaging session over the real relay
// on loopback (TLS):
//  1. text latency, send_to_peer -> the peer's on_message, beside a bare relay
//     round trip (list_contacts -> contacts_list) on the same connection, and
//     the cost of the one store write a text waits for at the sender, and of
//     the history write a received text waits for;
//  2. draining a backlog of queued envelopes from many peers at log-in
//     (decrypt, store, ack);
//  3. a relay restart: how long until a text queued meanwhile reaches its peer.
//  4. text latency with sender and receiver in two processes (bench_apart.cpp).
// Bounded run; prints figures, asserts nothing. Arguments pick sections
// (latency, backlog, restart, latency-apart); none runs them all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "bench_support.h"
#include "event_wait.h"
#include "history_store.h"
#include "port_wait.h"
#include "session.h"
#include "session_bench_kit.h"
#include "sodium_wrapper.h"
#include "ws_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace vesparo::bench {
namespace {

constexpr int LATENCY_SAMPLES = 300;
constexpr int BACKLOG_PEERS = 20;
constexpr int BACKLOG_PER_PEER = 500;
constexpr int FILL_ROUND = 25;
// A reconnecting session tries again within RECONNECT_FIRST_DELAY, then backs off.
constexpr std::chrono::seconds RECONNECT_WAIT{15};

using vesparo::test::wait_until;

void history_cost(HistoryStore& history);

void latency(const Relay& relay) {
    auto alice = signup(relay, "alice", false);
    auto bob = signup(relay, "bob", false);
    // Taken in the hook: the receiver stores and acks after it, on the same loop.
    int received = 0;
    Clock::time_point arrived;
    bob->on_message = [&](const std::string&, const std::string&, bool) {
        arrived = Clock::now();
        ++received;
    };
    int sent = 0;
    Clock::time_point confirmed;
    alice->on_delivery = [&](const DeliveryUpdate& u) {
        if (u.state == DeliveryState::Sent) {
            confirmed = Clock::now();
            ++sent;
        }
    };
    int lists = 0;
    alice->on_contacts_list = [&](const std::vector<UserSummary>&) { ++lists; };

    run(alice->send_to_peer("bob", "warm-up"));
    wait_until([&] { return received == 1 && sent == 1; }, 10s);

    std::vector<double> text_ms, call_ms, sent_ms, rtt_ms;
    for (int i = 0; i < LATENCY_SAMPLES; ++i) {
        const int before = received;
        const int sent_before = sent;
        const auto t0 = Clock::now();
        run(alice->send_to_peer("bob", "sample " + std::to_string(i)));
        call_ms.push_back(ms_since(t0));
        if (!wait_until([&] { return received > before && sent > sent_before; }, 10s)) {
            throw std::runtime_error("a text did not arrive");
        }
        text_ms.push_back(std::chrono::duration<double, std::milli>(arrived - t0).count());
        sent_ms.push_back(std::chrono::duration<double, std::milli>(confirmed - t0).count());

        const int lists_before = lists;
        const auto t1 = Clock::now();
        run(alice->list_contacts());
        if (!wait_until([&] { return lists > lists_before; }, 10s)) {
            throw std::runtime_error("no contacts_list");
        }
        rtt_ms.push_back(ms_since(t1));
    }
    // The same round trip on a quiet relay: no ack of the text being committed
    // meanwhile, which the round trips above may wait behind.
    std::vector<double> idle_rtt_ms;
    for (int i = 0; i < LATENCY_SAMPLES; ++i) {
        const int lists_before = lists;
        const auto t1 = Clock::now();
        run(alice->list_contacts());
        if (!wait_until([&] { return lists > lists_before; }, 10s)) {
            throw std::runtime_error("no contacts_list");
        }
        idle_rtt_ms.push_back(ms_since(t1));
    }
    const Stats t = stats(text_ms);
    const Stats r = stats(rtt_ms);
    const Stats idle = stats(idle_rtt_ms);
    const Stats c = stats(call_ms);
    const Stats st = stats(sent_ms);
    std::printf(
        "text latency send_to_peer -> on_message (%d samples): median %.3f ms, p99 %.3f ms\n",
        LATENCY_SAMPLES, t.median_ms, t.p99_ms);
    std::printf(
        "bare relay round trip list_contacts -> contacts_list:   median %.3f ms, p99 %.3f ms\n",
        r.median_ms, r.p99_ms);
    std::printf("ratio (median): %.2f x   (target <= 2.5 x)\n", t.median_ms / r.median_ms);
    std::printf(
        "bare relay round trip on a quiet relay:                median %.3f ms, p99 %.3f ms "
        "(ratio %.2f x)\n",
        idle.median_ms, idle.p99_ms, t.median_ms / idle.median_ms);
    std::printf(
        "  send_to_peer returned after (encrypt, store, write): median %.3f ms, p99 %.3f ms\n",
        c.median_ms, c.p99_ms);
    std::printf(
        "  send_to_peer -> Sent at the sender:                  median %.3f ms, p99 %.3f ms\n",
        st.median_ms, st.p99_ms);

    // A whole store rewrite with the sessions and the outbox (two fsyncs: the
    // file and its folder); a text no longer waits for one.
    std::vector<double> save_ms;
    SessionStore store(bob->store().sessions_path(), bob->store().salt_path());
    store.unlock("pw-bob");
    OutboxRecords one(1);
    one[0].id = new_envelope_id();
    one[0].peer = "alice";
    one[0].text = "a text of ordinary length, about a line long";
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        store.save(bob->ratchet_sessions(), {}, &one);
        save_ms.push_back(ms_since(t0));
    }
    const Stats sv = stats(save_ms);
    // What it waits for instead: one synced journal line with the state and the entry.
    std::vector<double> append_ms;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = Clock::now();
        if (!store.append(bob->ratchet_sessions(), {}, one, {{"bob"}, {one[0].id}, {}})) {
            throw std::runtime_error("the journal took no line");
        }
        append_ms.push_back(ms_since(t0));
    }
    store.save(bob->ratchet_sessions(), {}, &one); // folds the journal in
    const Stats ap = stats(append_ms);
    std::printf("one session-store rewrite (1 session + 1 outbox entry, fsync):  median %.3f ms, "
                "p99 %.3f ms\n",
                sv.median_ms, sv.p99_ms);
    std::printf("one journal line (the same state and entry, fdatasync):         median %.3f ms, "
                "p99 %.3f ms\n",
                ap.median_ms, ap.p99_ms);
    if (HistoryStore* history = bob->history()) {
        history_cost(*history);
    }
}

// What the history adds per received text before it is shown and acked: one
// synced transaction per flush, alone or shared by a burst.
void history_cost(HistoryStore& history) {
    auto entry = [](int i) {
        HistoryEntry e;
        e.peer = "alice";
        e.text = "a text of ordinary length, about a line long";
        e.time_ms = i;
        e.message_id = new_envelope_id();
        return e;
    };
    std::vector<double> one_ms, burst_ms;
    for (int i = 0; i < 50; ++i) {
        const HistoryEntry e = entry(i);
        const auto t0 = Clock::now();
        history.append(e);
        one_ms.push_back(ms_since(t0));
    }
    constexpr int BURST = 100;
    for (int i = 0; i < 10; ++i) {
        std::vector<HistoryEntry> batch;
        for (int j = 0; j < BURST; ++j) {
            batch.push_back(entry(j));
        }
        const auto t0 = Clock::now();
        history.append_all(batch);
        burst_ms.push_back(ms_since(t0) / BURST);
    }
    const Stats one = stats(one_ms);
    const Stats burst = stats(burst_ms);
    std::printf("history append per received text, alone (synced WAL commit):   median %.3f ms, "
                "p99 %.3f ms\n",
                one.median_ms, one.p99_ms);
    std::printf("history append per received text, in a burst of %d:           median %.3f ms, "
                "p99 %.3f ms\n",
                BURST, burst.median_ms, burst.p99_ms);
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
    // Straight to the relay, past the outbox: its probes would double the
    // relay's work on a relay without "sent", and the fill is not measured. In
    // rounds, each ended by a round trip per peer, so that the relay never has
    // more unread than it answers before a ping times out.
    int answered = 0;
    int errors = 0;
    for (auto& peer : peers) {
        peer->on_contacts_list = [&](const std::vector<UserSummary>&) { ++answered; };
        peer->on_error = [&](const std::string&) { ++errors; };
        run(peer->send_message("drain", "queued text 0", run(peer->start_session("drain"))));
    }
    for (int i = 1; i < BACKLOG_PER_PEER; i += FILL_ROUND) {
        for (int j = i; j < std::min(i + FILL_ROUND, BACKLOG_PER_PEER); ++j) {
            for (auto& peer : peers) {
                run(peer->send_message("drain", "queued text " + std::to_string(j)));
            }
        }
        const int before = answered;
        for (auto& peer : peers) {
            run(peer->list_contacts());
        }
        if (!wait_until([&] { return answered == before + BACKLOG_PEERS; }, 120s) || errors > 0) {
            throw std::runtime_error("queue not filled: " + std::to_string(errors) + " refusals");
        }
    }
    std::printf("filled the queue with %d envelopes from %d peers in %.1f s\n",
                BACKLOG_PEERS * BACKLOG_PER_PEER, BACKLOG_PEERS, ms_since(t_fill) / 1000.0);

    const GuiSessionOptions o = unpaced(relay.url());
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

// The relay goes away and comes back; a text queued meanwhile waits in the
// outbox. A build whose sessions reconnect by themselves delivers it without
// help; otherwise both ends log in again, and that is what is timed.
void restart(Relay& relay) {
    auto alice = signup(relay, "ralice", false);
    auto bob = signup(relay, "rbob", false);
    int received = 0;
    Clock::time_point arrived;
    bob->on_message = [&](const std::string&, const std::string&, bool) {
        arrived = Clock::now();
        ++received;
    };
    run(alice->send_to_peer("rbob", "before"));
    if (!wait_until([&] { return received == 1; }, 10s)) {
        throw std::runtime_error("no text before the restart");
    }
    relay.stop();
    wait_until(
        [&] {
            return (!alice->relay_client() || !alice->relay_client()->is_connected()) &&
                   (!bob->relay_client() || !bob->relay_client()->is_connected());
        },
        10s);
    run(alice->send_to_peer("rbob", "queued while the relay was down"));
    const auto t0 = Clock::now();
    relay.start();
    if (wait_until([&] { return received == 2; }, RECONNECT_WAIT)) {
        std::printf("relay restart -> first queued text delivered (reconnected by itself): "
                    "%.3f ms\n",
                    std::chrono::duration<double, std::milli>(arrived - t0).count());
        return;
    }
    const auto t1 = Clock::now();
    const GuiSessionOptions o = unpaced(relay.url());
    GuiSession bob2("rbob", false, o);
    bob2.unlock_existing_identity("pw-rbob");
    bob2.device_id = bob2.load_device_id();
    bob2.on_message = bob->on_message;
    run(bob2.connect());
    GuiSession alice2("ralice", false, o);
    alice2.unlock_existing_identity("pw-ralice");
    alice2.device_id = alice2.load_device_id();
    run(alice2.connect());
    if (!wait_until([&] { return received == 2; }, 10s)) {
        throw std::runtime_error("the queued text did not arrive");
    }
    std::printf("relay restart -> first queued text: no reconnect within %lld s in this build; "
                "after logging both ends in again: %.3f ms (log-in with cheap Argon2id "
                "included)\n",
                static_cast<long long>(RECONNECT_WAIT.count()),
                std::chrono::duration<double, std::milli>(arrived - t1).count());
}

} // namespace
} // namespace vesparo::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--receiver") {
        // HOME and the relay's CA come from the parent bench.
        vesparo::set_kdf_limits({1, 8u << 20});
        return vesparo::bench::run_receiver(argv[2], argv[3]);
    }
    const std::optional<fs::path> home = vesparo::bench::fresh_home("vesparo-bench-session");
    if (!home) {
        return 1;
    }
    const fs::path dir = *home;
    // Sign-up and log-in cost is not measured here: cheap Argon2id limits.
    vesparo::set_kdf_limits({1, 8u << 20});
    const std::vector<std::string> picked(argv + 1, argv + argc);
    const auto wanted = [&](const std::string& section) {
        return picked.empty() || std::find(picked.begin(), picked.end(), section) != picked.end();
    };
    int rc = 0;
    try {
        vesparo::bench::Relay relay(dir);
        if (wanted("latency")) {
            vesparo::bench::latency(relay);
        }
        if (wanted("latency-apart")) {
            vesparo::bench::latency_apart(relay);
        }
        if (wanted("backlog")) {
            vesparo::bench::backlog(relay);
        }
        if (wanted("restart")) {
            vesparo::bench::restart(relay);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesparo-bench-session: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
