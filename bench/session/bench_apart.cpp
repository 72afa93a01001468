// Text latency with the two ends in two processes, as users run them: what
// the sender does after its text is out (the history write) no longer holds
// up the receiver, as it does when both share one event loop.
#include <cstdio>
#include <stdexcept>

#include <QCoreApplication>
#include <QProcess>

#include "event_wait.h"
#include "session_bench_kit.h"

namespace vesparo::bench {
namespace {

constexpr int APART_SAMPLES = 300;
constexpr auto LINE_WAIT = std::chrono::seconds(30);

// Stamps from both processes are subtracted from each other, so this needs a clock whose zero
// point is the same for all processes on the machine.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The next line of the peer's that starts with `prefix` (its session logs too).
std::string next_line(QProcess& peer, const std::string& prefix) {
    // Lines with another prefix are dropped. The wait starts afresh for each line, so LINE_WAIT
    // bounds the silence, not the whole search.
    for (;;) {
        if (!vesparo::test::wait_until([&] { return peer.canReadLine(); }, LINE_WAIT)) {
            throw std::runtime_error("the receiving process said nothing");
        }
        const std::string line = peer.readLine().trimmed().toStdString();
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
}

} // namespace

int run_receiver(const std::string& relay_url, const std::string& id) {
    auto session = signup(relay_url, id, false);
    // The stamp is taken before the line is printed, so the way through the pipe to the parent is
    // not part of the latency.
    session->on_message = [](const std::string&, const std::string&, bool) {
        std::printf("arrived %lld\n", static_cast<long long>(now_ns()));
        // Standard output is a pipe here and would be block-buffered; without the flush the parent
        // would wait for a line that stays in the buffer.
        std::fflush(stdout);
    };
    // Printed only after signup and with the handler set, so the parent does not send before its
    // text can be seen.
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

void latency_apart(const Relay& relay) {
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same executable again as the receiver, signed up as "dave".
    peer.start(QCoreApplication::applicationFilePath(),
               {"--receiver", QString::fromStdString(relay.url()), "dave"});
    if (!peer.waitForStarted(10000)) {
        throw std::runtime_error("the receiving process did not start");
    }
    next_line(peer, "ready");
    auto carol = signup(relay, "carol", false);
    int sent = 0;
    carol->on_delivery = [&](const DeliveryUpdate& u) { sent += u.state == DeliveryState::Sent; };
    int lists = 0;
    carol->on_contacts_list = [&](const std::vector<UserSummary>&) { ++lists; };
    // The first text also has to set up the session; sending it ahead keeps that cost out of the
    // samples.
    run(carol->send_to_peer("dave", "warm-up"));
    next_line(peer, "arrived ");

    std::vector<double> text_ms, rtt_ms;
    for (int i = 0; i < APART_SAMPLES; ++i) {
        // Read before sending, because the confirmation may already arrive while run() is working.
        const int sent_before = sent;
        const int64_t t0 = now_ns();
        run(carol->send_to_peer("dave", "sample " + std::to_string(i)));
        const int64_t arrived = std::stoll(next_line(peer, "arrived "));
        // `arrived` is the child's own stamp, so a late read of the pipe does not lengthen the
        // sample: a difference of 1500000 ns is 1.5 ms.
        text_ms.push_back(static_cast<double>(arrived - t0) / 1e6);
        // Waiting for the confirmation keeps this text's traffic out of the round trip measured
        // next.
        if (!vesparo::test::wait_until([&] { return sent > sent_before; }, LINE_WAIT)) {
            throw std::runtime_error("a text was not confirmed");
        }
        const int lists_before = lists;
        const auto t1 = Clock::now();
        run(carol->list_contacts());
        if (!vesparo::test::wait_until([&] { return lists > lists_before; }, LINE_WAIT)) {
            throw std::runtime_error("no contacts_list");
        }
        rtt_ms.push_back(ms_since(t1));
    }
    // Asks first and kills only after five seconds; the second wait collects the killed process.
    peer.terminate();
    if (!peer.waitForFinished(5000)) {
        peer.kill();
        peer.waitForFinished(5000);
    }
    const Stats t = stats(text_ms);
    const Stats r = stats(rtt_ms);
    std::printf("two processes: text latency send_to_peer -> on_message (%d samples): median "
                "%.3f ms, p99 %.3f ms\n",
                APART_SAMPLES, t.median_ms, t.p99_ms);
    std::printf("two processes: bare relay round trip:                   median %.3f ms, p99 "
                "%.3f ms\n",
                r.median_ms, r.p99_ms);
    // Compares the two medians: 5 ms against 2 ms prints 2.50. The target is only printed, not
    // enforced.
    std::printf("two processes: ratio (median): %.2f x   (target <= 2.5 x)\n",
                t.median_ms / r.median_ms);
}

} // namespace vesparo::bench
