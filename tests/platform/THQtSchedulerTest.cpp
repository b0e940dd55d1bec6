/*
 * Exercises the timers and posted tasks of THQtScheduler on a running event loop. Callbacks
 * capture test locals by reference and record what ran, and runLoopUntil then turns the loop until
 * a condition on those locals holds. To show that something does not happen, a test starts a later
 * sentinel timer and checks the record once that has fired. Several tests end on
 * pendingTimerCount, which must no longer include fired one-shot or cancelled timers.
 */
#include "THQtScheduler.h"

#include "EventLoopWait.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(THQtScheduler, OneShotTimersFireInDeadlineOrderNotStartOrder)
{
    THQtScheduler scheduler;
    std::vector<int> fired;
    // Each callback pushes its own delay, so the vector reads as the firing order. The start order
    // 30, 10, 0, 20 differs from the deadline order, so a plain first-in-first-out queue would
    // fail.
    scheduler.startTimer(30, [&] { fired.push_back(30); });
    scheduler.startTimer(10, [&] { fired.push_back(10); });
    scheduler.startTimer(0, [&] { fired.push_back(0); });
    scheduler.startTimer(20, [&] { fired.push_back(20); });

    ASSERT_TRUE(runLoopUntil([&] { return fired.size() == 4; }));
    EXPECT_EQ(fired, (std::vector<int> { 0, 10, 20, 30 }));
    EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST(THQtScheduler, IdsAreDistinctAndNeverNoTimer)
{
    THQtScheduler scheduler;
    std::set<THTimerId> ids;
    for (int i = 0; i < 50; ++i) {
        // Odd i starts a one-shot and even i a repeating timer, 25 of each, so both kinds must
        // draw from one id space. The loop never runs here, so all 50 stay pending and no id is
        // free for reuse.
        THTimerId id = i % 2 ? scheduler.startTimer(1000, [] {}) : scheduler.startRepeatingTimer(1000, [] {});
        EXPECT_NE(id, THNoTimer);
        ids.insert(id);
    }
    // The set swallows duplicates, so one repeated id would leave 49.
    EXPECT_EQ(ids.size(), 50u);
}

// How a timer gets cancelled before its deadline. The sentinel fires after
// the cancelled timer's deadline, so when it has run the cancelled one would
// have run too.
enum class CancelWay
{
    BeforeLoopRuns,
    FromAnotherTimer,
    FromPostedTask,
    Twice
};

class THQtSchedulerCancel : public testing::TestWithParam<CancelWay>
{
};

TEST_P(THQtSchedulerCancel, CancelledTimerNeverRuns)
{
    THQtScheduler scheduler;
    bool victimRan = false;
    bool sentinelRan = false;
    THTimerId victim = scheduler.startTimer(20, [&] { victimRan = true; });
    scheduler.startTimer(40, [&] { sentinelRan = true; });

    switch (GetParam()) {
    case CancelWay::BeforeLoopRuns:
        scheduler.cancelTimer(victim);
        break;
    case CancelWay::FromAnotherTimer:
        // 5 ms comes before the victim's 20 ms, so the cancel reaches a timer that is still
        // pending while the scheduler is in another callback.
        scheduler.startTimer(5, [&] { scheduler.cancelTimer(victim); });
        break;
    case CancelWay::FromPostedTask:
        scheduler.post([&] { scheduler.cancelTimer(victim); });
        break;
    case CancelWay::Twice:
        scheduler.cancelTimer(victim);
        // By now the id is no longer pending, and the repeat must neither fail nor disturb the
        // sentinel or the count.
        scheduler.cancelTimer(victim);
        break;
    }

    ASSERT_TRUE(runLoopUntil([&] { return sentinelRan; }));
    EXPECT_FALSE(victimRan);
    EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ways, THQtSchedulerCancel,
    testing::Values(
        CancelWay::BeforeLoopRuns, CancelWay::FromAnotherTimer, CancelWay::FromPostedTask, CancelWay::Twice));

TEST(THQtScheduler, CancellingUnknownOrFiredIdsIsHarmless)
{
    THQtScheduler scheduler;
    bool ran = false;
    THTimerId fired = scheduler.startTimer(0, [&] { ran = true; });
    ASSERT_TRUE(runLoopUntil([&] { return ran; }));

    // This id was valid but its one-shot has already run. The next two calls pass the no-timer
    // value and a number that no start call here returned.
    scheduler.cancelTimer(fired);
    scheduler.cancelTimer(THNoTimer);
    scheduler.cancelTimer(987654321);

    // The scheduler still works afterwards.
    bool again = false;
    scheduler.startTimer(0, [&] { again = true; });
    EXPECT_TRUE(runLoopUntil([&] { return again; }));
}

TEST(THQtScheduler, RepeatingTimerRepeatsUntilItCancelsItself)
{
    THQtScheduler scheduler;
    int count = 0;
    bool sentinelRan = false;
    THTimerId repeating = THNoTimer;
    // The callback reads the id through a reference because it is assigned only after the start
    // call returns. A capture by value would hold THNoTimer and cancel nothing.
    repeating = scheduler.startRepeatingTimer(5, [&] {
        if (++count == 3) {
            scheduler.cancelTimer(repeating);
            // Still alive after cancelling itself: its closure must not have
            // been destroyed under it.
            scheduler.startTimer(30, [&] { sentinelRan = true; });
        }
    });

    ASSERT_TRUE(runLoopUntil([&] { return sentinelRan; }));
    // The sentinel waits 30 ms after the third run, about six more periods of 5 ms, so a cancel
    // that did not take effect would push the count past 3.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST(THQtScheduler, OneShotCancellingItselfInsideItsCallbackIsHarmless)
{
    THQtScheduler scheduler;
    int count = 0;
    THTimerId self = THNoTimer;
    self = scheduler.startTimer(0, [&] {
        ++count;
        scheduler.cancelTimer(self);
    });
    bool sentinelRan = false;
    scheduler.startTimer(20, [&] { sentinelRan = true; });

    ASSERT_TRUE(runLoopUntil([&] { return sentinelRan; }));
    EXPECT_EQ(count, 1);
}

TEST(THQtScheduler, CallbackMayStartManyTimersWhileRunning)
{
    // Starting timers from a callback grows the timer table under the
    // running callback; a chain proves each step still completes.
    THQtScheduler scheduler;
    std::vector<int> steps;
    std::function<void(int)> step = [&](int n) {
        steps.push_back(n);
        for (int i = 0; i < 20; ++i) {
            scheduler.startTimer(1000, [] {});
        }
        if (n < 5) {
            // n is captured by value because the parameter is gone when the timer fires. The
            // function object itself is reached by reference and outlives the wait below.
            scheduler.startTimer(1, [&, n] { step(n + 1); });
        }
    };
    THTimerId repeating = THNoTimer;
    repeating = scheduler.startRepeatingTimer(1, [&] {
        scheduler.cancelTimer(repeating);
        step(1);
    });

    ASSERT_TRUE(runLoopUntil([&] { return steps.size() == 5; }));
    EXPECT_EQ(steps, (std::vector<int> { 1, 2, 3, 4, 5 }));
    // Five steps leave 20 one-second timers each, 5 * 20 = 100. The chain's own 1 ms timers have
    // fired and the repeating one is cancelled, so neither adds to the count.
    EXPECT_EQ(scheduler.pendingTimerCount(), 100u);
}

TEST(THQtScheduler, TimersFireInsideANestedEventLoopOfATask)
{
    // A task may run a nested event loop (a modal dialog); timers due with
    // it and after it must still fire meanwhile, not when it returns.
    THQtScheduler scheduler;
    std::vector<std::string> order;
    bool nestedDone = false;
    scheduler.startTimer(0, [&] {
        order.push_back("outer starts");
        scheduler.startTimer(20, [&] { order.push_back("later"); });
        // Waits inside the callback for three entries: its own first one, "due with it" and
        // "later". If timers were held back until this callback returned, the third would never
        // arrive here.
        EXPECT_TRUE(runLoopUntil([&] { return order.size() == 3; }));
        order.push_back("outer ends");
        nestedDone = true;
    });
    scheduler.startTimer(0, [&] { order.push_back("due with it"); });

    ASSERT_TRUE(runLoopUntil([&] { return nestedDone; }));
    EXPECT_EQ(order, (std::vector<std::string> { "outer starts", "due with it", "later", "outer ends" }));
    EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST(THQtScheduler, ManyLongTimersDoNotDelayAShortOne)
{
    // A seed's per-line repeating timers, with short ones started and
    // cancelled among them (a reliable channel's per packet).
    THQtScheduler scheduler;
    std::vector<THTimerId> cancelled;
    for (int i = 0; i < 5000; ++i) {
        scheduler.startRepeatingTimer(25000 + i, [] { ADD_FAILURE() << "fired too early"; });
        // Delays cycle from 1 to 7 ms, and all 5000 are cancelled before the loop first runs, so
        // any that fires reports a failure.
        cancelled.push_back(scheduler.startTimer(1 + i % 7, [] { ADD_FAILURE() << "cancelled timer fired"; }));
    }
    for (THTimerId id : cancelled) {
        scheduler.cancelTimer(id);
    }
    int fired = 0;
    for (int i = 0; i < 3; ++i) {
        scheduler.startTimer(5 * i, [&] { ++fired; });
    }
    ASSERT_TRUE(runLoopUntil([&] { return fired == 3; }));
    // Only the repeating timers remain, the earliest due after 25 seconds.
    EXPECT_EQ(scheduler.pendingTimerCount(), 5000u);
}

TEST(THQtScheduler, PostedTaskRunsAfterTheCurrentEventInPostOrder)
{
    THQtScheduler scheduler;
    std::vector<std::string> order;
    scheduler.startTimer(0, [&] {
        scheduler.post([&] { order.push_back("posted 1"); });
        scheduler.post([&] { order.push_back("posted 2"); });
        // Recorded after both post calls, so a post that ran its task inline would put "posted 1"
        // ahead of this entry.
        order.push_back("timer done");
    });

    ASSERT_TRUE(runLoopUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string> { "timer done", "posted 1", "posted 2" }));
}

TEST(THQtScheduler, PostDoesNotRunSynchronously)
{
    THQtScheduler scheduler;
    bool ran = false;
    scheduler.post([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(runLoopUntil([&] { return ran; }));
}

TEST(THQtScheduler, DestroyingTheSchedulerDropsPendingWorkWithoutRunningOrLeakingIt)
{
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        THQtScheduler scheduler;
        scheduler.startTimer(0, [&ran, token] { ran = true; });
        scheduler.startRepeatingTimer(1, [&ran, token] { ran = true; });
        scheduler.post([&ran, token] { ran = true; });
        THTimerId cancelled = scheduler.startTimer(0, [token] {});
        scheduler.cancelTimer(cancelled);
        // The local token plus the closures of two timers and one post make 4. The cancelled
        // timer's closure must already be released, or the count would be 5.
        EXPECT_EQ(token.use_count(), 4);
    }
    EXPECT_EQ(token.use_count(), 1);

    // Events the scheduler had queued are gone with it.
    THQtScheduler other;
    bool otherRan = false;
    other.startTimer(10, [&] { otherRan = true; });
    // Turns the loop for about 10 ms after the first scheduler is gone, giving any event left
    // behind a chance to set ran, which is declared outside the inner scope for this reason.
    ASSERT_TRUE(runLoopUntil([&] { return otherRan; }));
    EXPECT_FALSE(ran);
}

TEST(THQtScheduler, EmptyTaskIsHarmless)
{
    THQtScheduler scheduler;
    // An empty task still gets a real id and goes through the loop, where it must not be called as
    // a function.
    THTimerId id = scheduler.startTimer(0, {});
    EXPECT_NE(id, THNoTimer);
    scheduler.post({});
    bool sentinelRan = false;
    scheduler.startTimer(5, [&] { sentinelRan = true; });
    EXPECT_TRUE(runLoopUntil([&] { return sentinelRan; }));
    scheduler.cancelTimer(id);
}

} // namespace
