// The session's link through relay crashes, restarts and a lost database: it
// comes back by itself, and what waited on the old link fails at once.
#include <iostream>
#include <map>

#include "e2e_support.h"

namespace vesparo::test {
namespace {

// Every status a session reported, in order.
struct LinkWatch {
    std::vector<LinkStatus> seen;

    // The states in order, a countdown's repeats folded into one.
    std::vector<LinkState> states() const {
        std::vector<LinkState> out;
        for (const LinkStatus& s : seen) {
            if (out.empty() || out.back() != s.state) {
                out.push_back(s.state);
            }
        }
        return out;
    }
    // The first status of each reconnect wait (its full delay).
    std::vector<LinkStatus> waits() const {
        std::vector<LinkStatus> out;
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].state == LinkState::Reconnecting &&
                (i == 0 || seen[i - 1].state != LinkState::Reconnecting)) {
                out.push_back(seen[i]);
            }
        }
        return out;
    }
};

void watch_link(GuiSession& s, LinkWatch& w) {
    s.on_link_state = [&w](const LinkStatus& status) { w.seen.push_back(status); };
}

// Who is online as the session last heard it, from lists and presence news.
struct Presence {
    std::map<std::string, bool> online;
};

void watch_presence(GuiSession& s, Inbox& inbox, Presence& p) {
    s.on_contacts_list = [&inbox, &p](const std::vector<UserSummary>& contacts) {
        ++inbox.contacts_lists;
        for (const UserSummary& c : contacts) {
            p.online[c.id] = c.online;
        }
    };
    s.on_presence = [&p](const std::string& id, bool online) { p.online[id] = online; };
}

bool is_connected(const GuiSession& s) {
    return s.link_status().state == LinkState::Connected;
}

int relay_users(const fs::path& db, const std::string& user_id) {
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open relay database");
    }
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM users WHERE user_id = ?", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, user_id.c_str(), -1, SQLITE_TRANSIENT);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(h);
    return n;
}

TEST_F(E2eTest, KilledRelayIsReconnectedByItselfAndEverythingWorksAgain) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    Presence a_sees;
    watch_presence(alice, a_in, a_sees);
    run_task(alice.add_contact("bob"));
    round_trip(alice, a_in);
    ASSERT_TRUE(a_sees.online["bob"]);
    LinkWatch a_link;
    watch_link(alice, a_link);
    EXPECT_TRUE(is_connected(alice));

    relay_->kill9();
    ASSERT_TRUE(wait_until([&] { return !a_link.waits().empty(); }));
    const LinkStatus lost = a_link.waits().front();
    EXPECT_FALSE(lost.reason.empty());
    // The first try comes within the first (jittered) delay.
    EXPECT_GT(lost.retry_in, std::chrono::milliseconds(0));
    EXPECT_LE(lost.retry_in, RECONNECT_FIRST_DELAY);
    EXPECT_GE(lost.retry_in.count(), RECONNECT_FIRST_DELAY.count() * (1 - RECONNECT_JITTER) - 1);
    a_sees.online.clear();

    relay_->restart();
    QElapsedTimer back;
    back.start();
    ASSERT_TRUE(wait_until([&] { return is_connected(alice) && is_connected(bob); }, 20s));
    std::cout << "both sessions signed in again " << back.elapsed()
              << " ms after the relay restarted (first loss: " << lost.reason << ")" << std::endl;
    const std::vector<LinkState> states = a_link.states();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states.front(), LinkState::Reconnecting);
    EXPECT_EQ(states[states.size() - 2], LinkState::Connecting);
    EXPECT_EQ(states.back(), LinkState::Connected);
    EXPECT_TRUE(a_link.seen.back().reason.empty());

    // Contacts and presence come back with the link, without anyone asking.
    ASSERT_TRUE(wait_until([&] { return a_sees.online["bob"]; }, 5s));
    round_trip(alice, a_in);
    EXPECT_TRUE(a_sees.online["bob"]);
    send(alice, "bob", "after the crash");
    ASSERT_TRUE(wait_for_texts(b_in, 1));
    EXPECT_EQ(b_in.received_texts(), std::vector<std::string>{"after the crash"});
    EXPECT_TRUE(a_in.errors.empty());
}

TEST_F(E2eTest, BackOffDoublesUpToItsCap) {
    reconnect_first_delay = 200ms;
    reconnect_max_delay = 800ms;
    GuiSession& alice = signup("alice");
    LinkWatch watch;
    watch_link(alice, watch);
    relay_->kill9();
    ASSERT_TRUE(wait_until([&] { return watch.waits().size() >= 5; }, 15s));
    const std::vector<long> full = {200, 400, 800, 800, 800};
    const std::vector<LinkStatus> waits = watch.waits();
    for (size_t i = 0; i < full.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(waits[i].retry_in.count(), full[i]);
        EXPECT_GE(waits[i].retry_in.count(), full[i] * (1 - RECONNECT_JITTER) - 1);
        EXPECT_FALSE(waits[i].reason.empty());
    }
    // A refused connection between the waits: each wait follows a failed try.
    const std::vector<LinkState> states = watch.states();
    for (size_t i = 1; i < states.size(); ++i) {
        EXPECT_NE(states[i], states[i - 1]);
    }
    relay_->restart();
    ASSERT_TRUE(wait_until([&] { return is_connected(alice); }, 10s));
}

TEST_F(E2eTest, CountdownTicksEverySecondAndReconnectNowSkipsTheWait) {
    reconnect_first_delay = 3s;
    GuiSession& alice = signup("alice");
    LinkWatch watch;
    watch_link(alice, watch);
    relay_->kill9();
    // The first wait is at least 2.1 s long: at least two reports of it.
    ASSERT_TRUE(wait_until([&] { return watch.seen.size() >= 2; }, 5s));
    ASSERT_EQ(watch.seen[0].state, LinkState::Reconnecting);
    ASSERT_EQ(watch.seen[1].state, LinkState::Reconnecting);
    EXPECT_LT(watch.seen[1].retry_in, watch.seen[0].retry_in);
    EXPECT_EQ(watch.seen[1].reason, watch.seen[0].reason);

    relay_->restart();
    ASSERT_EQ(alice.link_status().state, LinkState::Reconnecting);
    const auto left = alice.link_status().retry_in;
    alice.reconnect_now();
    // The try starts now, not when the countdown ends.
    EXPECT_EQ(alice.link_status().state, LinkState::Connecting);
    std::cout << "reconnect_now skipped " << left.count() << " ms of waiting" << std::endl;
    ASSERT_TRUE(wait_until([&] { return is_connected(alice); }, 10s));
}

TEST_F(E2eTest, DeliberateCloseAndDestructionStopRetrying) {
    reconnect_first_delay = 200ms;
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob");
    LinkWatch watch;
    watch_link(alice, watch);

    alice.disconnect();
    EXPECT_EQ(alice.link_status().state, LinkState::Offline);
    EXPECT_EQ(alice.relay_client(), nullptr);
    alice.reconnect_now(); // no effect after a deliberate close
    relay_->kill9();
    // Bob is left reconnecting to a dead relay when he is destroyed.
    ASSERT_TRUE(wait_until([&] { return bob.link_status().state == LinkState::Reconnecting; }));
    close(bob);
    wait_until([] { return false; }, 1s);
    EXPECT_EQ(alice.link_status().state, LinkState::Offline);
    EXPECT_EQ(watch.states(), std::vector<LinkState>{LinkState::Offline});
    EXPECT_EQ(alice.relay_client(), nullptr);

    // An explicit connect() brings it back, and it keeps the link again.
    relay_->restart();
    run_task(alice.connect());
    EXPECT_TRUE(is_connected(alice));
    round_trip(alice, a_in);
}

TEST_F(E2eTest, RelayThatLostItsDatabaseGetsOurRegistrationAgain) {
    Inbox a_in, b_in;
    GuiSession& alice = signup("alice", &a_in);
    GuiSession& bob = signup("bob", &b_in);
    send(alice, "bob", "before");
    ASSERT_TRUE(wait_for_texts(b_in, 1));

    const fs::path fresh_db = home / "relay-new.db";
    relay_->restart(fresh_db);
    ASSERT_TRUE(wait_until([&] { return is_connected(alice) && is_connected(bob); }, 20s));
    EXPECT_EQ(relay_users(fresh_db, "alice"), 1);
    EXPECT_EQ(relay_users(fresh_db, "bob"), 1);
    EXPECT_TRUE(alice.device_id && !alice.device_id->empty());
    EXPECT_EQ(alice.load_device_id(), alice.device_id); // the new one is stored
    EXPECT_TRUE(a_in.errors.empty());
    EXPECT_TRUE(b_in.errors.empty());

    // The running conversation goes on, and a newcomer finds alice's keys.
    send(alice, "bob", "after");
    ASSERT_TRUE(wait_for_texts(b_in, 2));
    Inbox c_in;
    GuiSession& carol = signup("carol", &c_in);
    send(carol, "alice", "hello alice");
    ASSERT_TRUE(wait_for_texts(a_in, 1));
    EXPECT_EQ(a_in.received_texts(), std::vector<std::string>{"hello alice"});
    EXPECT_EQ(b_in.received_texts(), (std::vector<std::string>{"before", "after"}));
}

TEST_F(E2eTest, RefusedProofOfIdentityEndsInOfflineWithoutRetrying) {
    reconnect_first_delay = 5s; // the impostor comes first
    Inbox a_in;
    GuiSession& alice = signup("alice", &a_in);
    LinkWatch watch;
    watch_link(alice, watch);
    relay_->restart(home / "relay-new.db");
    ASSERT_TRUE(wait_until([&] { return !watch.waits().empty(); }));
    {
        // Someone else takes "alice" on the relay that forgot her.
        GuiSessionOptions o = options();
        o.data_dir = home / "impostor";
        GuiSession impostor("alice", false, o);
        auto registration = impostor.setup_new_identity(std::string("pw"));
        run_task(impostor.connect());
        run_task(impostor.register_device(registration));
    }
    alice.reconnect_now();
    ASSERT_TRUE(wait_until([&] { return alice.link_status().state == LinkState::Offline; }, 5s));
    EXPECT_NE(alice.link_status().reason.find("authentication failed"), std::string::npos)
        << alice.link_status().reason;
    const size_t reports = watch.seen.size();
    wait_until([] { return false; }, 1500ms);
    EXPECT_EQ(watch.seen.size(), reports); // no countdown, no further try
    EXPECT_EQ(alice.relay_client(), nullptr);
    EXPECT_TRUE(a_in.errors.empty());
}

// A wait whose reply can no longer come fails when the link ends, not at its
// time-out.
TEST_F(E2eTest, PendingWaitsFailAtOnceWhenTheLinkDrops) {
    reply_timeout = 20s;
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TaskOutcome<void>>()> start;
    };
    const std::vector<Case> cases = {
        {"bundle fetch",
         [this] {
             GuiSession& alice = signup("alice");
             signup("bob");
             relay_->pause();
             // A send returns once the text is queued; the fetch is what waits.
             auto fetch = [](GuiSession& s) -> QCoro::Task<> { co_await s._fetch_bundle("bob"); };
             return start_task(fetch(alice));
         }},
        {"registration",
         [this] {
             sessions_.push_back(std::make_unique<GuiSession>("dora", false, options()));
             GuiSession& dora = *sessions_.back();
             auto registration = dora.setup_new_identity(std::string("pw"));
             run_task(dora.connect());
             relay_->pause();
             return start_task(dora.register_device(registration));
         }},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sessions_.clear();
        relay_->restart(home / ("relay-" + std::to_string(++round) + ".db"));
        auto pending = c.start();
        wait_until([] { return false; }, 200ms);
        ASSERT_FALSE(pending->done); // the frozen relay answers nothing
        QElapsedTimer clock;
        clock.start();
        relay_->kill9();
        ASSERT_TRUE(wait_until([&] { return pending->done; }, reply_timeout));
        const qint64 ms = clock.elapsed();
        std::cout << c.name << " failed " << ms << " ms after the link dropped (reply timeout "
                  << reply_timeout.count() << " ms)" << std::endl;
        EXPECT_EQ(error_of([&] { finish(pending); }), LINK_LOST_REASON);
        EXPECT_LT(ms, reply_timeout.count() / 2);
    }
}

TEST_F(E2eTest, UnansweredPingsCountAsALostLink) {
    link_timings.ping_interval = 200ms;
    link_timings.pong_timeout = 500ms;
    GuiSession& alice = signup("alice");
    LinkWatch watch;
    watch_link(alice, watch);
    relay_->pause(); // the connection stays open; nothing answers
    ASSERT_TRUE(wait_until([&] { return !watch.waits().empty(); }, 5s));
    EXPECT_NE(watch.waits().front().reason.find("keepalive ping"), std::string::npos)
        << watch.waits().front().reason;
    relay_->restart();
    ASSERT_TRUE(wait_until([&] { return is_connected(alice); }, 15s));
}

} // namespace
} // namespace vesparo::test
