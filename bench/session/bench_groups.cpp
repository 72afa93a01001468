// vesparo-bench-groups: fanning one group text out to 10 and to 50 members over
// the real relay on loopback (TLS), once with every one-to-one session new (a
// bundle fetch and a first message per member) and once with them set up.
// Prints, per case: time from send_group_text to the relay having taken every
// copy, to every member having shown it, and the relay's envelopes/s in that
// burst. Bounded run; prints figures, asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bench_support.h"
#include "session.h"
#include "sodium_wrapper.h"

namespace vesparo::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int GROUP_SIZES[] = {10, 50};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The steps build on each other: the new identity yields the registration data, the connection
// must be up, and only then can the device be registered. The outbox pace is raised so far that
// the burst is not held back by the sender's own throttle.
std::unique_ptr<GuiSession> anonymous_user(const Relay& relay, const std::string& id) {
    GuiSessionOptions o;
    o.relay_url = relay.url();
    o.outbox.frames_per_second = 1e6; // the relay's limits are lifted as well
    o.outbox.frame_burst = 1e4;
    auto s = std::make_unique<GuiSession>(id, true, o);
    auto reg = s->setup_new_identity(std::nullopt);
    run(s->connect());
    run(s->register_device(reg));
    return s;
}

// Both times count from the same moment, just before send_group_text, so they overlap and must not
// be added.
struct Burst {
    double all_sent_ms = 0;
    double all_shown_ms = 0;
};

// Sends one text and waits until every copy is both confirmed and shown. `shown` is the counter
// that the members' handlers in one_size raise; it is taken by reference so that the wait sees it
// move.
Burst fan_out(GuiSession& sender, const std::string& group_id, int members, int& shown,
              const std::string& text) {
    int sent = 0;
    std::string failure;
    Clock::time_point last_sent, last_shown;
    sender.on_delivery = [&](const DeliveryUpdate& u) {
        if (u.state == DeliveryState::Sent) {
            ++sent;
            // Overwritten with each confirmation, so it ends as the time of the last one.
            last_sent = Clock::now();
        } else if (u.state == DeliveryState::Failed) {
            failure = u.reason;
        }
    };
    // The counter keeps growing across calls: with 10 members the second text starts at 10 and is
    // complete at 20.
    const int shown_before = shown;
    const auto t0 = Clock::now();
    run(sender.send_group_text(group_id, text));
    // A failed copy ends the wait at once instead of using up the two minutes, and its reason goes
    // into the exception.
    if (!wait_until(
            [&] {
                return !failure.empty() || (sent == members && shown - shown_before == members);
            },
            120s) ||
        !failure.empty()) {
        throw std::runtime_error("the fan-out did not complete: " + failure);
    }
    // Taken when the wait returns, so it includes the delay until the condition is next checked,
    // and it cannot lie before last_sent.
    last_shown = Clock::now();
    // The handler refers to locals of this function and must be gone before they are.
    sender.on_delivery = nullptr;
    return {ms_between(t0, last_sent), ms_between(t0, last_shown)};
}

void one_size(const Relay& relay, int size) {
    // Both sizes run against the same relay, so the prefix keeps their ids apart: g10-m3 and
    // g50-m3.
    const std::string prefix = "g" + std::to_string(size) + "-";
    auto alice = anonymous_user(relay, prefix + "alice");
    std::optional<GroupRecord> group;
    alice->on_group_created = [&](const GroupRecord& g) { group = g; };
    run(alice->create_group("bench"));
    if (!wait_until([&] { return group.has_value(); }, 10s)) {
        throw std::runtime_error("no group_created");
    }
    const std::string group_id = group_id_text(group->id);
    // Declared before the members so that it outlives the sessions whose handlers count into it.
    int shown = 0;
    std::vector<std::unique_ptr<GuiSession>> members;
    for (int i = 0; i < size; ++i) {
        members.push_back(anonymous_user(relay, prefix + "m" + std::to_string(i)));
        bool joined = false;
        members.back()->on_group_joined = [&](const GroupRecord&, const std::vector<std::string>&) {
            joined = true;
        };
        members.back()->on_group_message = [&](const Json&, const std::string&,
                                               const std::string&) { ++shown; };
        run(members.back()->join_group(group->invite_token));
        if (!wait_until([&] { return joined; }, 10s)) {
            throw std::runtime_error("no group_joined");
        }
        // `joined` ends with this pass of the loop, so the handler that refers to it is removed
        // first.
        members.back()->on_group_joined = nullptr;
    }
    // The sender must know every member before the first text, or it would make fewer copies than
    // fan_out waits for. The extra one is alice herself.
    if (!wait_until(
            [&] { return alice->group_members(group_id).size() == static_cast<size_t>(size + 1); },
            10s)) {
        throw std::runtime_error("the sender did not see every join");
    }
    // The order is the measurement: the first text has to set up the one-to-one sessions, and the
    // second finds them ready.
    const Burst fresh = fan_out(*alice, group_id, size, shown, "first text");
    const Burst warm = fan_out(*alice, group_id, size, shown, "second text");
    for (const auto& [name, b] :
         {std::pair{"sessions new", fresh}, std::pair{"sessions set up", warm}}) {
        // The rate divides the copies by the time until the last confirmation: 50 copies in 25 ms
        // print as 2000 envelopes/s.
        std::printf("fan-out to %2d members, %-15s: relay took all copies %8.1f ms, all shown "
                    "%8.1f ms, relay %8.0f envelopes/s in the burst\n",
                    size, name, b.all_sent_ms, b.all_shown_ms, size / (b.all_sent_ms / 1000.0));
    }
    std::fflush(stdout);
}

} // namespace
} // namespace vesparo::bench

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    QCoreApplication app(argc, argv);
    const std::optional<fs::path> home = vesparo::bench::fresh_home("vesparo-bench-groups");
    if (!home) {
        return 1;
    }
    const fs::path dir = *home;
    int rc = 0;
    try {
        // Lives inside the try block, so the relay is gone before its folder is removed, after an
        // exception as well.
        vesparo::bench::Relay relay(dir);
        for (int size : vesparo::bench::GROUP_SIZES) {
            vesparo::bench::one_size(relay, size);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vesparo-bench-groups: %s\n", e.what());
        rc = 1;
    }
    // With an error_code a failed cleanup does not throw, and the exit code still tells how the
    // benchmark went.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
