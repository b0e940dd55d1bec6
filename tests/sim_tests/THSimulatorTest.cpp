/*
 * Checks the simulator core: timers, posted work, the run functions, clocks, node logs and random
 * streams. Nodes put callbacks on one shared timeline, and the run functions carry them out in
 * order of due time while moving the virtual clock forward, so tests can state exact times.
 * Callbacks write into local variables captured by reference, which must therefore outlive the
 * run. The simulator outlives its nodes, and a node may vanish at any point, even inside its own
 * callback.
 */
#include "sim/THSimulator.h"

#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");

using Firing = std::pair<std::string, std::int64_t>; // timer label, elapsed ms

TEST(THSimulatorTest, TimersOfAllNodesFireInTimeThenSchedulingOrder)
{
    THSimulator sim(1);
    auto a = sim.makeNode("a", kAddressA);
    auto b = sim.makeNode("b", kAddressB);
    std::vector<Firing> fired;
    struct Start
    {
        THNodeContext* node;
        const char* label;
        std::int64_t delay;
    };
    const Start starts[] = {
        { a.get(), "a30", 30 },
        { b.get(), "b10", 10 },
        { a.get(), "a10", 10 },
        { b.get(), "b0", 0 },
        { a.get(), "a-5", -5 }, // a negative delay is due now, not in the past
        { b.get(), "b20", 20 },
    };
    for (const auto& s : starts) {
        // The label is captured by value because s ends with each pass of the loop, while the
        // callback runs only later in runUntilIdle.
        s.node->scheduler().startTimer(
            s.delay, [&, label = s.label] { fired.emplace_back(label, sim.elapsedMillis()); });
    }
    EXPECT_TRUE(sim.runUntilIdle());
    // Equal times keep the order of scheduling, even across nodes: b10 was started before a10, and
    // b0 before the negative delay, which counts as 0.
    const std::vector<Firing> expected
        = { { "b0", 0 }, { "a-5", 0 }, { "b10", 10 }, { "a10", 10 }, { "b20", 20 }, { "a30", 30 } };
    EXPECT_EQ(fired, expected);
    // The clock stops at the last event and does not run on.
    EXPECT_EQ(sim.elapsedMillis(), 30);
}

TEST(THSimulatorTest, CancelledTimersNeverFire)
{
    THSimulator sim(1);
    auto node = sim.makeNode("a", kAddressA);
    auto& scheduler = node->scheduler();
    std::vector<std::string> fired;
    const THTimerId early = scheduler.startTimer(5, [&] { fired.push_back("early"); });
    // Declared before the canceller so that its callback can capture the variable by reference.
    // The id is filled in further down, before anything runs.
    THTimerId sameTime = THNoTimer;
    // Cancelled by a timer due at the same millisecond but scheduled before it.
    scheduler.startTimer(10, [&] {
        fired.push_back("canceller");
        scheduler.cancelTimer(sameTime);
    });
    sameTime = scheduler.startTimer(10, [&] { fired.push_back("sameTime"); });
    scheduler.startTimer(20, [&] { fired.push_back("late"); });
    EXPECT_NE(early, THNoTimer);
    scheduler.cancelTimer(early);
    scheduler.cancelTimer(early); // twice is harmless
    scheduler.cancelTimer(9999); // unknown is harmless
    EXPECT_TRUE(sim.runUntilIdle());
    EXPECT_EQ(fired, (std::vector<std::string> { "canceller", "late" }));
    // Cancelled timers must not stay behind in the queue as pending events.
    EXPECT_EQ(sim.pendingEvents(), 0u);
}

TEST(THSimulatorTest, RepeatingTimersRepeatUntilCancelledFromOutsideOrInside)
{
    THSimulator sim(1);
    auto node = sim.makeNode("a", kAddressA);
    auto& scheduler = node->scheduler();
    std::vector<Firing> fired;
    const THTimerId outside
        = scheduler.startRepeatingTimer(100, [&] { fired.emplace_back("out", sim.elapsedMillis()); });
    int selfCount = 0;
    THTimerId self = THNoTimer;
    // The callback reads self when it fires, by which time the assignment is done. On its third
    // firing it cancels itself, so nothing follows at 280.
    self = scheduler.startRepeatingTimer(70, [&] {
        fired.emplace_back("self", sim.elapsedMillis());
        if (++selfCount == 3) {
            scheduler.cancelTimer(self);
        }
    });
    // 350 ms hold firings at 100, 200 and 300 for the outer timer, and at 70, 140 and 210 for the
    // other one.
    sim.runFor(350);
    scheduler.cancelTimer(outside);
    // Returns true only because both timers are cancelled; a live repeating timer would keep the
    // queue from emptying.
    EXPECT_TRUE(sim.runUntilIdle());
    const std::vector<Firing> expected
        = { { "self", 70 }, { "out", 100 }, { "self", 140 }, { "out", 200 }, { "self", 210 }, { "out", 300 } };
    EXPECT_EQ(fired, expected);

    // A zero interval must not spin at one instant.
    int zeroCount = 0;
    scheduler.startRepeatingTimer(0, [&] { ++zeroCount; });
    // The limit is in milliseconds. Ten firings within 10 ms show that an interval of 0 works like
    // one of 1 ms.
    EXPECT_FALSE(sim.runUntilIdle(10));
    EXPECT_EQ(zeroCount, 10);
}

TEST(THSimulatorTest, PostedWorkRunsAfterTheCurrentEventInOrder)
{
    THSimulator sim(1);
    auto node = sim.makeNode("a", kAddressA);
    auto& scheduler = node->scheduler();
    std::vector<Firing> fired;
    scheduler.startTimer(10, [&] {
        // Posting only queues the work. The timer's own entry is therefore recorded first,
        // although it is written after both posts, and the clock does not move before they run.
        scheduler.post([&] { fired.emplace_back("post1", sim.elapsedMillis()); });
        scheduler.post([&] { fired.emplace_back("post2", sim.elapsedMillis()); });
        fired.emplace_back("timer", sim.elapsedMillis());
    });
    scheduler.startTimer(11, [&] { fired.emplace_back("next", sim.elapsedMillis()); });
    sim.runUntilIdle();
    const std::vector<Firing> expected = { { "timer", 10 }, { "post1", 10 }, { "post2", 10 }, { "next", 11 } };
    EXPECT_EQ(fired, expected);
}

TEST(THSimulatorTest, DestroyingANodeCancelsItsPendingWork)
{
    THSimulator sim(1);
    auto node = sim.makeNode("a", kAddressA);
    bool fired = false;
    node->scheduler().startTimer(10, [&] { fired = true; });
    node->scheduler().startRepeatingTimer(10, [&] { fired = true; });
    node->scheduler().post([&] { fired = true; });
    // Destroying the node must drop all three kinds of work. A callback left behind would set the
    // flag when the simulator runs.
    node.reset();
    EXPECT_TRUE(sim.runUntilIdle());
    EXPECT_FALSE(fired);

    // A node may be torn down by its own timer.
    auto self = sim.makeNode("b", kAddressB);
    // The callback destroys the node whose scheduler is running it. The timer must not be armed
    // again afterwards, which is why the run below reaches idle.
    self->scheduler().startRepeatingTimer(5, [&] { self.reset(); });
    EXPECT_TRUE(sim.runUntilIdle());
    EXPECT_EQ(self, nullptr);
}

TEST(THSimulatorTest, RunnersStopWhereTheyPromise)
{
    THSimulator sim(1);
    auto node = sim.makeNode("a", kAddressA);
    int ticks = 0;
    node->scheduler().startRepeatingTimer(100, [&] { ++ticks; });

    // This overload takes an absolute monotonic time, hence the start value is added. Ticks at 100
    // and 200 fall inside, the one at 300 does not.
    sim.runUntil(THSimulator::kStartMonotonicMillis + 250);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(sim.elapsedMillis(), 250);

    EXPECT_TRUE(sim.runUntil([&] { return ticks == 5; }, 1000));
    EXPECT_EQ(sim.elapsedMillis(), 500); // stopped at the event that made it true

    // The timeout counts from the present: 500 + 330 = 830, with ticks at 600, 700 and 800
    // bringing the count to 8.
    EXPECT_FALSE(sim.runUntil([&] { return ticks == 100; }, 330));
    EXPECT_EQ(sim.elapsedMillis(), 830); // at the timeout
    EXPECT_EQ(ticks, 8);

    EXPECT_TRUE(sim.runUntil([] { return true; }, 1000));
    EXPECT_EQ(sim.elapsedMillis(), 830); // already true: no time passes

    // A single step jumps straight to the next event, the tick at 900.
    EXPECT_TRUE(sim.step());
    EXPECT_EQ(sim.elapsedMillis(), 900);
    EXPECT_FALSE(sim.runUntilIdle(1000)); // the repeating timer never lets it idle
    EXPECT_EQ(sim.elapsedMillis(), 1900);
}

TEST(THSimulatorTest, WallClockFollowsTheMonotonicClockAndCanBeSkewed)
{
    THSimulator sim(1);
    auto a = sim.makeNode("a", kAddressA);
    // The skew is set by name before the node exists and applies once it is made.
    sim.setWallClockSkew("b", -5000);
    auto b = sim.makeNode("b", kAddressB);
    EXPECT_EQ(a->clock().wallMillis(), THSimulator::kStartWallMillis);
    EXPECT_EQ(b->clock().wallMillis(), THSimulator::kStartWallMillis - 5000);
    const auto monotonicBefore = a->clock().monotonicMillis();
    sim.runFor(1500);
    EXPECT_EQ(a->clock().wallMillis(), THSimulator::kStartWallMillis + 1500);
    EXPECT_EQ(a->clock().monotonicMillis(), monotonicBefore + 1500);
    // Moves the wall clock only. Monotonic time must stay untouched, since timers would otherwise
    // jump with it.
    sim.shiftWallClock(-3'600'000); // the user sets the clock back an hour
    EXPECT_EQ(a->clock().wallMillis(), THSimulator::kStartWallMillis + 1500 - 3'600'000);
    EXPECT_EQ(a->clock().monotonicMillis(), monotonicBefore + 1500);
}

TEST(THSimulatorTest, LogLinesAreKeptPerNodeBeyondTheNodesLife)
{
    THSimulator sim(1);
    {
        auto a = sim.makeNode("a", kAddressA);
        auto b = sim.makeNode("b", kAddressB);
        CLCLog(a->defaultLogger(), CLCLevel::Info, "hello from {}", "a");
        CLCLog(b->defaultLogger(), CLCLevel::Debug, "hello from {}", "b");
    }
    // Both nodes are gone here. The simulator keeps the log under the node's name, so lines can
    // still be read after a teardown.
    ASSERT_EQ(sim.log("a").lines().size(), 1u);
    EXPECT_EQ(sim.log("a").lines()[0].text, "hello from a");
    EXPECT_EQ(sim.log("a").lines()[0].level, CLCLevel::Info);
    EXPECT_TRUE(sim.log("b").contains("from b"));
    EXPECT_FALSE(sim.log("b").contains("from a"));
}

std::vector<THBytes> nodeRandomBytes(std::uint64_t seed)
{
    THSimulator sim(seed);
    std::vector<THBytes> draws;
    for (const char* name : { "a", "b" }) {
        // Each node lives for one pass of the loop, so the streams must differ by node and not
        // merely by when they are drawn.
        auto node = sim.makeNode(name, name[0] == 'a' ? kAddressA : kAddressB);
        THBytes bytes(37);
        node->random().fill(bytes.data(), bytes.size());
        draws.push_back(bytes);
    }
    return draws;
}

TEST(THSimulatorTest, EachNodeDrawsItsOwnStreamThatTheSeedReplays)
{
    forEachSimSeed([](std::uint64_t seed) {
        const auto first = nodeRandomBytes(seed);
        EXPECT_EQ(first, nodeRandomBytes(seed));
        // Within one seed the two nodes must not share a stream; the line below checks that a
        // neighbouring seed changes the draws.
        EXPECT_NE(first[0], first[1]);
        EXPECT_NE(first, nodeRandomBytes(seed + 1));
    });
}

} // namespace
