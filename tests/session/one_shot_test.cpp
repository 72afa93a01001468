// The one-shot reply wait behind "registered" and "prekey_bundle".
#include <gtest/gtest.h>

#include "one_shot.h"
#include "session_test_support.h"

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

} // namespace
} // namespace vesparo::test
