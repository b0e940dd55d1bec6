#pragma once

#include "THNodeContext.h"
#include "THSimEventQueue.h"
#include "THSimNetwork.h"
#include "THSimRandom.h"
#include "log/THMemoryLogSink.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One deterministic world per test: a virtual clock, one event queue for every
// node's timers and every datagram, seeded randomness and the simulated
// network. Nothing runs until the test drives the clock with step()/run*();
// the clock then jumps straight to the next due event, so hours of protocol
// time pass in milliseconds.
//
// Create the simulator before its nodes and destroy it after them.
class THSimulator
{
public:
    static constexpr std::int64_t kStartMonotonicMillis = 1'000'000;
    static constexpr std::int64_t kStartWallMillis = 1'700'000'000'000;
    // Long enough for any protocol timeout, short enough that a repeating
    // timer cannot keep runUntilIdle() going forever.
    static constexpr std::int64_t kDefaultIdleLimitMillis = 10 * 60 * 1000;

    explicit THSimulator(std::uint64_t seed);
    ~THSimulator();

    THSimulator(const THSimulator&) = delete;
    THSimulator& operator=(const THSimulator&) = delete;

    std::uint64_t seed() const { return m_seed; }

    // Clock.
    std::int64_t nowMillis() const { return m_nowMillis; }
    std::int64_t elapsedMillis() const { return m_nowMillis - kStartMonotonicMillis; }
    std::int64_t wallMillis() const { return m_nowMillis + m_wallOffsetMillis; }
    // Steps every node's wall clock (as a system time change would) without
    // touching the monotonic clock.
    void shiftWallClock(std::int64_t deltaMillis) { m_wallOffsetMillis += deltaMillis; }

    // Events, for tests that want to act at a given time.
    THSimEventId scheduleAt(std::int64_t atMillis, std::function<void()> task);
    THSimEventId scheduleAfter(std::int64_t delayMillis, std::function<void()> task);
    bool cancel(THSimEventId event) { return m_queue.cancel(event); }
    std::size_t pendingEvents() const { return m_queue.size(); }

    // Running. Each jumps the clock from event to event.
    // Runs the next event; false when none is pending.
    bool step();
    // Runs every event due up to `atMillis` (monotonic) and leaves the clock there.
    void runUntil(std::int64_t atMillis);
    void runFor(std::int64_t millis) { runUntil(m_nowMillis + millis); }
    // Runs until no event is pending (the clock stays at the last event) or
    // `maxMillis` have passed (the clock is then there); true when idle.
    bool runUntilIdle(std::int64_t maxMillis = kDefaultIdleLimitMillis);
    // Runs until `predicate` holds (checked before and after every event) or
    // `timeoutMillis` have passed; returns whether it holds. The clock stops at
    // the event that made it true, or at the timeout.
    bool runUntil(const std::function<bool()>& predicate, std::int64_t timeoutMillis);

    // Randomness for the test itself (payload sizes, choices), on its own
    // stream so that using it does not shift the network's or nodes' draws.
    THSimRandom& random() { return m_testRandom; }

    THSimNetwork& network() { return *m_network; }
    THSimNat& addNat(const THSimNatConfig& config) { return m_network->addNat(config); }

    // Nodes. A node's runtime reads this simulator's clock (plus its skew),
    // schedules on the shared queue, draws from its own random stream (from
    // the seed and the node's creation index), uses the simulated network with
    // the given addresses (behind `nat` when given) and logs into lines the
    // test can read with log(name). Making a node again under the same name
    // (a restart) keeps its host, addresses and log, and gives it a fresh
    // random stream.
    THRuntime makeRuntime(
        const std::string& name, const std::vector<std::uint32_t>& addresses, THSimNat* nat = nullptr);
    std::unique_ptr<THNodeContext> makeNode(const std::string& name, std::uint32_t address);
    std::unique_ptr<THNodeContext> makeNode(const std::string& name, std::uint32_t address, THSimNat& nat);

    // Every line node `name` logged (also after it was destroyed).
    THMemoryLogSink& log(const std::string& name);
    // Offsets one node's wall clock from the others'.
    void setWallClockSkew(const std::string& name, std::int64_t skewMillis);

private:
    struct Node
    {
        std::string name;
        std::optional<THSimHostId> host; // set when first made
        std::int64_t wallSkewMillis = 0;
        THMemoryLogSink log;
    };

    Node& node(const std::string& name);
    bool enterRun(const char* what);
    void runNext();

    std::uint64_t m_seed;
    std::int64_t m_nowMillis = kStartMonotonicMillis;
    std::int64_t m_wallOffsetMillis = kStartWallMillis - kStartMonotonicMillis;
    THSimEventQueue m_queue;
    THSimRandom m_testRandom;
    std::unique_ptr<THSimNetwork> m_network;
    std::map<std::string, std::unique_ptr<Node>> m_nodes;
    std::uint64_t m_nodesMade = 0;
    bool m_running = false;
    bool m_echoLog = false;
};
