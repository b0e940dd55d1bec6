#include "runtime/THTimerQueue.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// When a timer started at `start` with `delay` fires, over the calls of
// runDue at `ticks` (each call at one time; times in milliseconds).
struct FiringCase
{
    const char* name;
    std::int64_t start;
    std::int64_t delay;
    bool repeating;
    std::vector<std::int64_t> ticks;
    std::vector<std::int64_t> firedAt;
};

class THTimerQueueFiring : public testing::TestWithParam<FiringCase>
{
};

TEST_P(THTimerQueueFiring, FiresAtTheseTicks)
{
    const auto& c = GetParam();
    THTimerQueue queue;
    std::int64_t now = c.start;
    std::vector<std::int64_t> fired;
    queue.start(now, c.delay, c.repeating, [&] { fired.push_back(now); });
    for (std::int64_t tick : c.ticks) {
        now = tick;
        queue.runDue(now);
    }
    EXPECT_EQ(fired, c.firedAt);
    EXPECT_EQ(queue.size(), c.repeating ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, THTimerQueueFiring,
    testing::Values(
        // One-shot timers fire once, at their time, never early.
        FiringCase { "OneShotAtItsTime", 1234, 500, false, { 1733, 1734, 1735, 5000 }, { 1734 } },
        FiringCase { "NegativeDelayIsDueAtOnce", 1000, -50, false, { 1000, 1001 }, { 1000 } },
        // A short repeating timer keeps its rhythm from its start.
        FiringCase {
            "PreciseRepeatKeepsRhythm", 1234, 5000, true, { 6233, 6234, 11233, 11234, 16240 }, { 6234, 11234, 16240 } },
        // After a stall it fires once, not once per missed interval, and
        // goes on from then.
        FiringCase { "StallFiresOnceThenRestarts", 0, 100, true, { 1050, 1051, 1149, 1150 }, { 1050, 1150 } },
        // A zero interval would spin the loop: it repeats every millisecond.
        FiringCase { "ZeroIntervalRepeatsEachMillisecond", 0, 0, true, { 0, 1, 1, 2 }, { 1, 2 } },
        // Long repeating timers fire on whole seconds, never before their
        // time and less than a second after it.
        FiringCase {
            "CoarseRepeatOnWholeSeconds", 1234, 25000, true, { 26234, 26999, 27000, 51999, 52000 }, { 27000, 52000 } },
        FiringCase { "CoarseRepeatAlreadyWhole", 3000, 20000, true, { 22999, 23000, 43000 }, { 23000, 43000 } },
        FiringCase { "JustBelowCoarseIsPrecise", 1234, 19999, true, { 21232, 21233 }, { 21233 } }),
    [](const testing::TestParamInfo<FiringCase>& info) { return std::string(info.param.name); });

TEST(THTimerQueue, CoarseTimersInOneSecondShareOneWakeUp)
{
    // A seed's per-line pings, started over a second: one deadline for all.
    THTimerQueue queue;
    int fired = 0;
    for (std::int64_t start = 5001; start <= 6000; start += 7) {
        queue.start(start, 25000, true, [&] { ++fired; });
    }
    ASSERT_EQ(queue.nextDeadline(), 31000);
    queue.runDue(31000);
    EXPECT_EQ(fired, 143);
    EXPECT_EQ(queue.nextDeadline(), 56000);
}

TEST(THTimerQueue, DueTimersRunInDeadlineThenStartOrder)
{
    THTimerQueue queue;
    std::vector<std::string> order;
    queue.start(0, 30, false, [&] { order.push_back("30"); });
    queue.start(0, 10, false, [&] { order.push_back("10a"); });
    queue.start(0, 20, true, [&] { order.push_back("20r"); });
    queue.start(0, 10, false, [&] { order.push_back("10b"); });
    queue.start(0, 0, false, [&] { order.push_back("0"); });
    queue.start(0, 31, false, [&] { order.push_back("31"); });
    queue.runDue(30);
    EXPECT_EQ(order, (std::vector<std::string> { "0", "10a", "10b", "20r", "30" }));
    EXPECT_EQ(queue.nextDeadline(), 31);
}

// What a running task does to another timer due in the same call.
enum class Interference
{
    CancelsIt,
    CancelsItself,
    StartsADueTimer,
    RunsNestedLoop
};

class THTimerQueueInterference : public testing::TestWithParam<Interference>
{
};

TEST_P(THTimerQueueInterference, EachDueTaskRunsAtMostOnce)
{
    THTimerQueue queue;
    std::vector<std::string> ran;
    THTimerId first = THNoTimer;
    THTimerId second = THNoTimer;
    std::int64_t now = 100;
    first = queue.start(0, 10, true, [&] {
        ran.push_back("first");
        switch (GetParam()) {
        case Interference::CancelsIt:
            queue.cancel(second);
            break;
        case Interference::CancelsItself:
            queue.cancel(first);
            break;
        case Interference::StartsADueTimer:
            queue.start(now, 0, false, [&] { ran.push_back("started"); });
            break;
        case Interference::RunsNestedLoop:
            queue.runDue(now);
            break;
        }
    });
    second = queue.start(0, 20, false, [&] { ran.push_back("second"); });
    queue.start(0, 30, false, [&] { ran.push_back("third"); });
    queue.runDue(now);

    std::vector<std::string> expected;
    switch (GetParam()) {
    case Interference::CancelsIt:
        expected = { "first", "third" };
        break;
    case Interference::CancelsItself:
    case Interference::RunsNestedLoop:
        expected = { "first", "second", "third" };
        break;
    case Interference::StartsADueTimer:
        // Waits for the next call, so other events get their turn first.
        expected = { "first", "second", "third" };
        queue.runDue(now);
        expected.push_back("started");
        break;
    }
    EXPECT_EQ(ran, expected);
    // The repeating one stays unless it cancelled itself, and runs again
    // only at its next time.
    EXPECT_EQ(queue.size(), GetParam() == Interference::CancelsItself ? 0u : 1u);
    if (GetParam() != Interference::CancelsItself) {
        EXPECT_EQ(queue.nextDeadline(), 110);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, THTimerQueueInterference,
    testing::Values(Interference::CancelsIt, Interference::CancelsItself, Interference::StartsADueTimer,
        Interference::RunsNestedLoop));

TEST(THTimerQueue, BeforeTaskRunsAheadOfEveryTask)
{
    THTimerQueue queue;
    std::vector<std::string> events;
    queue.start(0, 1, false, [&] { events.push_back("a"); });
    queue.start(0, 1, true, [&] { events.push_back("b"); });
    queue.runDue(5, [&] { events.push_back("before"); });
    EXPECT_EQ(events, (std::vector<std::string> { "before", "a", "before", "b" }));
}

TEST(THTimerQueue, CancelledAndClearedTimersReleaseTheirTasks)
{
    auto token = std::make_shared<int>(0);
    THTimerQueue queue;
    bool ran = false;
    THTimerId cancelled = queue.start(0, 5, false, [&ran, token] { ran = true; });
    queue.start(0, 5, true, [&ran, token] { ran = true; });
    EXPECT_EQ(token.use_count(), 3);
    queue.cancel(cancelled);
    queue.cancel(cancelled);
    queue.cancel(THNoTimer);
    EXPECT_EQ(token.use_count(), 2);
    queue.clear();
    EXPECT_EQ(token.use_count(), 1);
    queue.runDue(100);
    EXPECT_FALSE(ran);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(queue.nextDeadline());
}

TEST(THTimerQueue, EmptyTaskGetsAnIdButIsNotKept)
{
    THTimerQueue queue;
    THTimerId id = queue.start(0, 0, false, {});
    EXPECT_NE(id, THNoTimer);
    EXPECT_EQ(queue.size(), 0u);
    queue.cancel(id);
    EXPECT_NE(queue.start(0, 0, false, [] {}), id);
}

} // namespace
