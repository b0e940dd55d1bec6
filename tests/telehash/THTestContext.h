/*
 * Builds a THRuntime from deterministic parts and moves it into a THNodeContext, keeping raw
 * pointers to the clock and the log sink for the test. Time moves only when a test writes the
 * clock's fields, and equal seeds give equal random bytes. Timers and posted tasks are accepted
 * but never run, so code that waits for a callback gets no further here.
 */
#pragma once

// A node context for unit tests that need no network and no loop: a clock
// the test sets, a seeded random source and a log the test can read.

#include "THNodeContext.h"
#include "log/THMemoryLogSink.h"

#include <cstdint>
#include <memory>
#include <random>

class THTestClock : public THClock
{
public:
    std::int64_t wallMillis() const override { return wall; }
    std::int64_t monotonicMillis() const override { return monotonic; }
    // Independent of `monotonic`: a test that lets time pass for both must advance both.
    std::int64_t wall = 1765700000000;
    std::int64_t monotonic = 0;
};

class THTestRandom : public THRandomSource
{
public:
    explicit THTestRandom(std::uint64_t seed)
        : m_engine(seed)
    {
    }
    void fill(std::uint8_t* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) {
            // Keeps the low byte of one 64-bit draw, so two fills of 4 bytes give the same stream
            // as one fill of 8.
            out[i] = static_cast<std::uint8_t>(m_engine());
        }
    }

private:
    std::mt19937_64 m_engine;
};

class THNoScheduler : public THScheduler
{
public:
    THTimerId startTimer(std::int64_t, std::function<void()>) override { return ++m_next; }
    THTimerId startRepeatingTimer(std::int64_t, std::function<void()>) override { return ++m_next; }
    void cancelTimer(THTimerId) override { }
    void post(std::function<void()>) override { }

private:
    THTimerId m_next = 0;
};

class THNoNetwork : public THNetwork
{
public:
    std::unique_ptr<THUdpSocket> createUdpSocket() override { return nullptr; }
    std::vector<THNetworkInterface> interfaces() override { return {}; }
};

struct THTestContext
{
    explicit THTestContext(std::uint64_t seed = 1)
    {
        auto clockOwned = std::make_unique<THTestClock>();
        auto sinkOwned = std::make_unique<THMemoryLogSink>();
        // Taken before the moves below, which leave both owning pointers null.
        clock = clockOwned.get();
        log = sinkOwned.get();
        THRuntime runtime;
        runtime.clock = std::move(clockOwned);
        runtime.scheduler = std::make_unique<THNoScheduler>();
        runtime.random = std::make_unique<THTestRandom>(seed);
        runtime.network = std::make_unique<THNoNetwork>();
        runtime.logSink = std::move(sinkOwned);
        context = std::make_unique<THNodeContext>(std::move(runtime));
    }

    THNodeContext& operator*() { return *context; }
    THNodeContext* operator->() { return context.get(); }

    std::unique_ptr<THNodeContext> context;
    THTestClock* clock;
    THMemoryLogSink* log;
};
