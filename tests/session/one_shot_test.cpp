// The one-shot wait behind "registered", "prekey_bundle" and the call engine's
// webrtcbin replies.
#include <gtest/gtest.h>

#include "one_shot.h"
#include "session_test_support.h"

#include <thread>

namespace vesparo::test {
namespace {

TEST(OneShotTest, TimesOutWithEmptyMessageAndIgnoresLateReplies) {
    auto wait = std::make_shared<OneShot<int>>();
    auto task = start_task(OneShot<int>::wait(wait, 50ms));
    try {
        finish(task);
        ADD_FAILURE() << "no time-out";
    } catch (const TimeoutError& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_TRUE(wait->finished());
    EXPECT_FALSE(wait->complete(7)); // a late reply changes nothing
    EXPECT_FALSE(wait->fail("late"));
}

TEST(OneShotTest, CompletionAndFailureReachEveryWaiter) {
    auto ok = std::make_shared<OneShot<int>>();
    auto a = start_task(OneShot<int>::wait(ok, 10s));
    auto b = start_task(OneShot<int>::wait(ok, std::chrono::milliseconds(-1)));
    EXPECT_TRUE(ok->complete(42));
    EXPECT_EQ(finish(a), 42);
    EXPECT_EQ(finish(b), 42);
    EXPECT_EQ(run_task(OneShot<int>::wait(ok, 10ms)), 42); // already finished

    auto bad = std::make_shared<OneShot<int>>();
    auto c = start_task(OneShot<int>::wait(bad, 10s));
    EXPECT_TRUE(bad->fail("unknown user"));
    EXPECT_EQ(error_of([&] { finish(c); }), "unknown user");
}

TEST(OneShotTest, ALateSecondCompletionFindsNoWaiter) {
    // A closing peer connection answers a pending promise itself while the real
    // answer is on its way: the waiter resumes once, with the first value, and the
    // later one touches nothing (the sanitizer build would report a freed frame).
    auto wait = std::make_shared<OneShot<int>>();
    auto task = start_task(OneShot<int>::wait(wait, 10s));
    EXPECT_TRUE(wait->complete(1));
    OneShot<int>::complete_later(wait, 2);
    EXPECT_FALSE(wait->complete(3));
    EXPECT_EQ(finish(task), 1);
    EXPECT_FALSE(wait_until([] { return false; }, 50ms));
}

TEST(OneShotTest, CompletionFromAnotherThreadReachesTheWaiter) {
    auto wait = std::make_shared<OneShot<int>>();
    auto task = start_task(OneShot<int>::wait(wait, 10s));
    std::thread([wait] { OneShot<int>::complete_later(wait, 9); }).join();
    EXPECT_EQ(finish(task), 9);
}

} // namespace
} // namespace vesparo::test
