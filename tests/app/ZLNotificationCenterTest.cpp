// The notification center under re-entrancy (handlers that remove, add and
// post) and under threads (posts from workers while observers come and go,
// handlers on two threads removing each other).

#include "events/ZLNotificationCenter.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Observers named by letter that record their calls in one log.
struct Observers
{
    ZLNotificationCenter center;
    std::vector<std::string> calls;
    std::map<std::string, ZLNotificationCenter::Token> tokens;

    // Adds observer `name` for notification `notification`; `also` runs
    // after the call is recorded, once per call.
    void add(const std::string& name, const std::string& notification = "ping",
        std::function<void(Observers&)> also = nullptr)
    {
        tokens[name] = center.addObserver(notification, nullptr, [this, name, also](const ZLNotification& n) {
            calls.push_back(name + ":" + n.name);
            if (also) {
                also(*this);
            }
        });
    }
    void remove(const std::string& name) { center.removeObserver(tokens.at(name)); }
    void post(const std::string& notification = "ping") { center.post(notification, nullptr, "Test"); }
};

struct ReentrancyRow
{
    const char* name;
    std::function<void(Observers&)> setUp;
    // The calls of two posts of "ping", in order.
    std::vector<std::string> expected;
};

void PrintTo(const ReentrancyRow& row, std::ostream* out)
{
    *out << row.name;
}

class ZLNotificationCenterReentrancy : public ::testing::TestWithParam<ReentrancyRow>
{
};

TEST_P(ZLNotificationCenterReentrancy, HandlersChangeObserversAndPostWithoutDeadlock)
{
    Observers observers;
    GetParam().setUp(observers);
    observers.post();
    observers.post();
    EXPECT_EQ(observers.calls, GetParam().expected);
}

const ReentrancyRow kReentrancyRows[] = {
    { "removes_itself",
        [](Observers& o) {
            o.add("a", "ping", [](Observers& o) { o.remove("a"); });
            o.add("b");
        },
        { "a:ping", "b:ping", "b:ping" } },
    { "removes_a_later_observer_before_its_turn",
        [](Observers& o) {
            o.add("a", "ping", [](Observers& o) { o.remove("b"); });
            o.add("b");
            o.add("c");
        },
        { "a:ping", "c:ping", "a:ping", "c:ping" } },
    { "removes_an_earlier_observer",
        [](Observers& o) {
            o.add("a");
            o.add("b", "ping", [](Observers& o) { o.remove("a"); });
        },
        { "a:ping", "b:ping", "b:ping" } },
    { "adds_an_observer_that_hears_the_next_post",
        [](Observers& o) {
            o.add("a", "ping", [](Observers& o) {
                if (!o.tokens.count("late")) {
                    o.add("late");
                }
            });
        },
        { "a:ping", "a:ping", "late:ping" } },
    { "posts_another_notification_from_inside",
        [](Observers& o) {
            o.add("a", "ping", [](Observers& o) { o.post("pong"); });
            o.add("b");
            o.add("p", "pong");
        },
        { "a:ping", "p:pong", "b:ping", "a:ping", "p:pong", "b:ping" } },
    { "posts_the_same_notification_from_inside_once",
        [](Observers& o) {
            o.add("a", "ping", [](Observers& o) {
                if (o.calls.size() == 1) {
                    o.post("ping");
                }
            });
            o.add("b");
        },
        { "a:ping", "a:ping", "b:ping", "b:ping", "a:ping", "b:ping" } },
    { "removes_itself_then_posts_what_it_observes",
        [](Observers& o) {
            o.add("a", "ping", [](Observers& o) {
                o.remove("a");
                o.post("ping");
            });
            o.add("b");
        },
        { "a:ping", "b:ping", "b:ping", "b:ping" } },
};

INSTANTIATE_TEST_SUITE_P(Rows, ZLNotificationCenterReentrancy, ::testing::ValuesIn(kReentrancyRows),
    [](const auto& info) { return std::string(info.param.name); });

// Waits for `done`, or ends the process: a deadlocked thread could not be
// joined, and the test binary would hang instead of failing.
void awaitOrAbort(std::future<void>& done, const char* what)
{
    if (done.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s\n", what);
        std::fflush(stderr);
        std::abort();
    }
    done.get();
}

void spinUntil(const std::atomic<bool>& flag)
{
    while (!flag.load()) {
        std::this_thread::yield();
    }
}

TEST(ZLNotificationCenterThreads, HandlersOnTwoThreadsRemovingEachOtherBothReturn)
{
    ZLNotificationCenter center;
    std::atomic<bool> aRunning { false };
    std::atomic<bool> bRunning { false };
    std::atomic<int> aCalls { 0 };
    std::atomic<int> bCalls { 0 };
    ZLNotificationCenter::Token a = 0;
    ZLNotificationCenter::Token b = 0;
    // Each handler waits until the other runs too, then removes it.
    a = center.addObserver("a", nullptr, [&](const ZLNotification&) {
        ++aCalls;
        aRunning = true;
        spinUntil(bRunning);
        center.removeObserver(b);
    });
    b = center.addObserver("b", nullptr, [&](const ZLNotification&) {
        ++bCalls;
        bRunning = true;
        spinUntil(aRunning);
        center.removeObserver(a);
    });
    auto first = std::async(std::launch::async, [&] { center.post("a", nullptr, "Test"); });
    auto second = std::async(std::launch::async, [&] { center.post("b", nullptr, "Test"); });
    awaitOrAbort(first, "handler a removing b");
    awaitOrAbort(second, "handler b removing a");

    // Both are gone.
    center.post("a", nullptr, "Test");
    center.post("b", nullptr, "Test");
    EXPECT_EQ(aCalls.load(), 1);
    EXPECT_EQ(bCalls.load(), 1);
}

TEST(ZLNotificationCenterThreads, RemovalFromInsideAHandlerDoesNotWaitForACallOnAnotherThread)
{
    // A handler on a worker removes an observer whose call is running on the
    // main thread, which is itself waiting for the worker: removal from
    // inside a handler must not wait.
    ZLNotificationCenter center;
    std::atomic<bool> slowRunning { false };
    std::atomic<bool> removed { false };
    std::atomic<int> slowCalls { 0 };
    ZLNotificationCenter::Token slow = center.addObserver("slow", nullptr, [&](const ZLNotification&) {
        ++slowCalls;
        slowRunning = true;
        spinUntil(removed);
    });
    center.addObserver("remover", nullptr, [&](const ZLNotification&) {
        center.removeObserver(slow);
        removed = true;
    });
    auto worker = std::async(std::launch::async, [&] {
        spinUntil(slowRunning);
        center.post("remover", nullptr, "Test");
    });
    auto poster = std::async(std::launch::async, [&] { center.post("slow", nullptr, "Test"); });
    awaitOrAbort(worker, "removal from a handler waiting for a call on another thread");
    awaitOrAbort(poster, "slow handler");
    center.post("slow", nullptr, "Test");
    EXPECT_EQ(slowCalls.load(), 1);
}

TEST(ZLNotificationCenterThreads, WorkersPostWhileObserversComeAndGo)
{
    // Workers post without pause; the main thread adds and removes
    // observers. Once removal returns, that observer is never called again,
    // and no call of it is still running.
    ZLNotificationCenter center;
    std::atomic<bool> stop { false };
    std::atomic<int> stableCalls { 0 };
    center.addObserver("tick", nullptr, [&](const ZLNotification&) { ++stableCalls; });
    constexpr int kWorkers = 2;
    std::vector<std::future<void>> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.push_back(std::async(std::launch::async, [&center, &stop, w] {
            while (!stop) {
                center.post("tick", nullptr, "Worker" + std::to_string(w));
                // A handler's own posts from a worker thread too.
                center.post("nested", nullptr, "Worker");
            }
        }));
    }
    center.addObserver("nested", nullptr, [&](const ZLNotification&) { center.post("tick", nullptr, "Nested"); });

    constexpr int kRounds = 50;
    int lateCalls = 0;
    for (int round = 0; round < kRounds; ++round) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto running = std::make_shared<std::atomic<int>>(0);
        auto token = center.addObserver("tick", nullptr, [calls, running](const ZLNotification&) {
            ++*running;
            ++*calls;
            std::this_thread::yield();
            --*running;
        });
        while (calls->load() == 0) {
            std::this_thread::yield();
        }
        center.removeObserver(token);
        EXPECT_EQ(running->load(), 0) << "round " << round;
        int atRemoval = calls->load();
        std::this_thread::sleep_for(100us);
        lateCalls += calls->load() - atRemoval;
    }
    stop = true;
    for (auto& worker : workers) {
        awaitOrAbort(worker, "worker posting");
    }
    EXPECT_EQ(lateCalls, 0);
    EXPECT_GT(stableCalls.load(), kRounds);
}

} // namespace
