// Prekey bundle fetches per (requester, target) are bounded within a window, so
// no user can drain another's one-time prekeys; a refused fetch takes none.
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "relay_harness.h"
#include "relay_store.h"
#include "window_limit.h"

namespace vesparo::test {
namespace {

constexpr int LIMIT = 3;
constexpr int PREKEYS = 20;
// Long enough that the fetches counted against it all land inside it, even on a
// loaded machine; the tests check that they did before relying on it.
constexpr int WINDOW_SECONDS = 4;
const std::string REFUSED = "error: too many prekey bundle requests for this user; try again later";

class RelayBundleLimit : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::unique_ptr<RelayProcess> relay;
    std::map<std::string, TestIdentity> ids;
    QElapsedTimer clock;

    void SetUp() override {
        relay = std::make_unique<RelayProcess>(
            db_path(), QStringList{"--max-bundle-fetches", QString::number(LIMIT),
                                   "--bundle-fetch-window", QString::number(WINDOW_SECONDS)});
        for (const char* name : {"bob", "carol", "alice", "dave"})
            connect_new(name, name == std::string("bob") ? PREKEYS : 2);
        clock.start();
    }
    QString db_path() const { return dir.path() + "/relay.db"; }
    const TestIdentity& bob() { return ids.at("bob"); }

    std::unique_ptr<TestClient> connect_new(const std::string& name, int prekeys) {
        ids[name] = TestIdentity::make(prekeys);
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        c->hello_register(name, ids[name]);
        return c;
    }
    std::unique_ptr<TestClient> connect(const std::string& name) {
        auto c = std::make_unique<TestClient>(*relay);
        EXPECT_TRUE(c->connected());
        c->hello_auth(name, ids.at(name));
        return c;
    }
    // The bundle's one-time prekey ("" when it has none) or "error: " and the reason.
    static std::string fetch(TestClient& c, const std::string& target = "bob") {
        c.send(ojson{{"type", "fetch_bundle"}, {"target_user_id", target}});
        const auto reply = c.next();
        if (!reply)
            return "no reply";
        if ((*reply)["type"] == "error")
            return "error: " + reply->value("reason", "");
        return (*reply)["bundle"].value("one_time_prekey", "");
    }
    bool still_in_window() const { return clock.elapsed() < WINDOW_SECONDS * 1000; }
    // Read from the relay's database after it stopped (which also forgets the window).
    int64_t prekeys_left_after_stop() {
        relay->stop();
        auto store = open_relay_store(db_location(db_path().toStdString()), SyncMode::Normal);
        return store->one_time_prekey_count("bob");
    }
};

TEST_F(RelayBundleLimit, FetchesBeyondTheLimitAreRefusedAndTakeNoPrekey) {
    auto alice = connect("alice");
    for (int i = 0; i < LIMIT; ++i)
        EXPECT_EQ(fetch(*alice), bob().one_time_pubs[i]) << "fetch " << i;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fetch(*alice), REFUSED) << "extra fetch " << i;
    // The connection stays usable, and the limit is per target.
    EXPECT_TRUE(alice->sync().empty());
    EXPECT_EQ(fetch(*alice, "carol"), ids.at("carol").one_time_pubs[0]);
    // Another requester is unaffected and gets the next prekey: the refusals took none.
    auto carol = connect("carol");
    for (int i = 0; i < LIMIT; ++i)
        EXPECT_EQ(fetch(*carol), bob().one_time_pubs[LIMIT + i]) << "carol's fetch " << i;
    EXPECT_EQ(fetch(*carol), REFUSED);
    // The count is the user's, not the connection's.
    alice.reset();
    EXPECT_EQ(fetch(*connect("alice")), REFUSED);
    ASSERT_TRUE(still_in_window()) << "machine too slow for a " << WINDOW_SECONDS << " s window";
    EXPECT_EQ(prekeys_left_after_stop(), PREKEYS - 2 * LIMIT);
}

TEST_F(RelayBundleLimit, FetchesWorkAgainOnceTheWindowHasPassed) {
    auto alice = connect("alice");
    for (int i = 0; i < LIMIT; ++i)
        EXPECT_EQ(fetch(*alice), bob().one_time_pubs[i]) << "fetch " << i;
    EXPECT_EQ(fetch(*alice), REFUSED);
    ASSERT_TRUE(still_in_window()) << "machine too slow for a " << WINDOW_SECONDS << " s window";
    spin_for(WINDOW_SECONDS * 1000 + 300);
    for (int i = 0; i < LIMIT; ++i)
        EXPECT_EQ(fetch(*alice), bob().one_time_pubs[LIMIT + i]) << "fetch after the window " << i;
    EXPECT_EQ(fetch(*alice), REFUSED);
    EXPECT_EQ(prekeys_left_after_stop(), PREKEYS - 2 * LIMIT);
}

// The limiter alone, on explicit times: exact counts, per key, bounded memory.
TEST(WindowLimit, CountsExactlyPerKeyAndKeepsItsMemoryBounded) {
    using namespace std::chrono_literals;
    const auto t0 = WindowLimit::Clock::time_point{} + 1h;
    WindowLimit limit(2, 10s, 3);
    const WindowLimit::Key ab{"a", "b"}, ba{"b", "a"};
    EXPECT_TRUE(limit.take(ab, t0));
    EXPECT_TRUE(limit.take(ab, t0 + 4s));
    EXPECT_FALSE(limit.take(ab, t0 + 9s));
    EXPECT_TRUE(limit.take(ba, t0 + 9s));  // the pair is ordered
    EXPECT_TRUE(limit.take(ab, t0 + 10s)); // the first fetch has left the window
    EXPECT_FALSE(limit.take(ab, t0 + 13s));
    EXPECT_TRUE(limit.take(ab, t0 + 14s));
    // A full table forgets pairs with nothing in the window first...
    EXPECT_TRUE(limit.take({"c", "d"}, t0 + 15s));
    EXPECT_EQ(limit.tracked_keys(), 3u);
    EXPECT_TRUE(limit.take({"e", "f"}, t0 + 20s)); // ba (last at 9 s) has expired
    EXPECT_EQ(limit.tracked_keys(), 3u);
    EXPECT_TRUE(limit.take(ab, t0 + 20s)); // now holds 14 s and 20 s
    // ...then the pair whose newest event is oldest (c-d, at 15 s).
    EXPECT_TRUE(limit.take({"g", "h"}, t0 + 21s));
    EXPECT_EQ(limit.tracked_keys(), 3u);
    EXPECT_FALSE(limit.take(ab, t0 + 21s)); // kept, and still full
    EXPECT_TRUE(limit.take({"c", "d"}, t0 + 21s));
    EXPECT_TRUE(limit.take({"c", "d"}, t0 + 21s)); // c-d started afresh
    for (int i = 0; i < 1000; ++i)
        limit.take({"x" + std::to_string(i), "y"}, t0 + 22s);
    EXPECT_EQ(limit.tracked_keys(), 3u);
}

} // namespace
} // namespace vesparo::test
