// How many datagrams per second the simulator moves, against the bare event
// queue it is built on (the baseline, measured in the same run). Simulator
// tests send tens of thousands of datagrams; this shows the cost per datagram.
#include "sim/THSimEventQueue.h"
#include "sim/THSimUdpProbe.h"
#include "sim/THSimulator.h"

#include <chrono>
#include <cstdio>

namespace {

// Both runs use this one count, so their times can be compared directly.
constexpr int kDatagrams = 200'000;

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bareQueueSeconds()
{
    const auto start = std::chrono::steady_clock::now();
    THSimEventQueue queue;
    int ran = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        // Times repeat from 0 to 96 (i = 96 gives 96, i = 97 gives 0 again), so pushes arrive out
        // of time order and many tasks share a time.
        queue.push(i % 97, [&ran] { ++ran; });
    }
    std::int64_t at = 0;
    std::function<void()> task;
    // Popping starts only after the last push, so the queue is timed at its full depth.
    while (queue.pop(at, task)) {
        task();
    }
    return secondsSince(start);
}

double simulatedNetworkSeconds(std::uint64_t& delivered)
{
    const auto start = std::chrono::steady_clock::now();
    THSimulator sim(1);
    THSimLinkConditions conditions;
    conditions.jitterMillis = 10;
    conditions.loss = 0.05;
    conditions.duplicate = 0.01;
    conditions.reorder = 0.01;
    sim.network().setDefaultLinkConditions(conditions);
    THSimUdpProbe a(sim, "a", thSimIPv4("10.0.0.1"), 4000);
    THSimUdpProbe b(sim, "b", thSimIPv4("10.0.0.2"), 4000);
    const std::string payload(100, 'x');
    for (int i = 0; i < kDatagrams; ++i) {
        a.send(b.endpoint(), payload);
        // The first pass is at i = 99 and the last at i = 199,999, so sending is split into 2,000
        // batches with simulated time moving between them.
        if (i % 100 == 99) {
            sim.runFor(1);
            b.clear();
        }
    }
    // Jitter can leave datagrams in flight after the last batch; reading the count before they
    // drain would miss them.
    sim.runUntilIdle();
    delivered = sim.network().stats().delivered;
    return secondsSince(start);
}

} // namespace

int main()
{
    const double baseline = bareQueueSeconds();
    std::uint64_t delivered = 0;
    const double network = simulatedNetworkSeconds(delivered);
    std::printf("bare event queue:  %d events in %.3f s (%.0f /s)\n", kDatagrams, baseline, kDatagrams / baseline);
    std::printf("simulated network: %d datagrams (%llu delivered) in %.3f s (%.0f /s)\n", kDatagrams,
        static_cast<unsigned long long>(delivered), network, kDatagrams / network);
    // With equal counts, the ratio of times is the ratio of costs per item: 0.10 s against 0.02 s
    // prints 5.00.
    std::printf("network / queue cost ratio: %.2f\n", network / baseline);
    return 0;
}
