#include "outcome.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <string>
#include <thread>

using namespace vesparo;
using namespace vesparo::testing_support;
using namespace std::chrono_literals;

namespace {

// Waits once and records what it got; `finished` tells that the frame is gone.
QCoro::Task<> wait_once(Outcome<std::string> outcome, std::chrono::milliseconds timeout,
                        std::optional<std::string>* got, bool* finished) {
    *got = co_await outcome.wait(timeout);
    *finished = true;
}

} // namespace

TEST(Outcome, FirstValueWinsAndLaterOnesFindNoFrame) {
    // What a closing peer connection does: answers a promise itself while the real
    // answer is on its way. The waiter is resumed once; the frame it leaves behind
    // is never touched again (the sanitizer build would report it).
    Outcome<std::string> outcome;
    std::optional<std::string> got;
    bool finished = false;
    auto task = wait_once(outcome, -1ms, &got, &finished);
    outcome.set("closed");
    outcome.post("replied");
    outcome.set("again");
    ASSERT_TRUE(run_until([&] { return finished; }, 2s));
    spin(50ms);
    EXPECT_EQ(got, "closed");
}

TEST(Outcome, TimeOutGivesNothingAndALateValueIsDropped) {
    Outcome<std::string> outcome;
    std::optional<std::string> got = "unset";
    bool finished = false;
    auto task = wait_once(outcome, 20ms, &got, &finished);
    ASSERT_TRUE(run_until([&] { return finished; }, 2s));
    EXPECT_FALSE(got);
    outcome.set("late");
    spin(50ms);
    EXPECT_TRUE(outcome.ready());
}

TEST(Outcome, ValueBeforeTheTimeOutCancelsIt) {
    Outcome<std::string> outcome;
    std::optional<std::string> got;
    bool finished = false;
    auto task = wait_once(outcome, 30ms, &got, &finished);
    outcome.set("value");
    ASSERT_TRUE(run_until([&] { return finished; }, 2s));
    spin(80ms); // the time-out fires after the frame is gone
    EXPECT_EQ(got, "value");
}

TEST(Outcome, AValueSetBeforeTheWaitIsThereAtOnce) {
    Outcome<std::string> outcome;
    outcome.set("early");
    std::optional<std::string> got;
    bool finished = false;
    auto task = wait_once(outcome, -1ms, &got, &finished);
    EXPECT_TRUE(finished);
    EXPECT_EQ(got, "early");
}

TEST(Outcome, ADestroyedWaiterIsNeverResumed) {
    Outcome<std::string> outcome;
    std::optional<std::string> got;
    bool finished = false;
    {
        // A dropped QCoro task runs on; a frame destroyed from outside while it
        // waits is what this checks.
        struct Frame {
            struct promise_type {
                Frame get_return_object() {
                    return Frame{std::coroutine_handle<promise_type>::from_promise(*this)};
                }
                std::suspend_never initial_suspend() noexcept { return {}; }
                std::suspend_always final_suspend() noexcept { return {}; }
                void return_void() {}
                void unhandled_exception() { std::terminate(); }
            };
            std::coroutine_handle<promise_type> handle;
        };
        auto waiting = [](Outcome<std::string> o, std::optional<std::string>* g, bool* f) -> Frame {
            *g = co_await o.wait(20ms);
            *f = true;
        };
        Frame frame = waiting(outcome, &got, &finished);
        frame.handle.destroy();
    }
    outcome.set("value");
    spin(60ms); // both the value and the time-out come and go
    EXPECT_FALSE(finished);
}

TEST(Outcome, PostCarriesAValueFromAnotherThread) {
    Outcome<std::string> outcome;
    std::optional<std::string> got;
    bool finished = false;
    auto task = wait_once(outcome, -1ms, &got, &finished);
    std::thread([outcome] { outcome.post("from a thread"); }).join();
    ASSERT_TRUE(run_until([&] { return finished; }, 2s));
    EXPECT_EQ(got, "from a thread");
}
