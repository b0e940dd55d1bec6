#pragma once

#include "relay/THRateBudget.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

// How many opens the switch processes. Each one costs a private-key
// operation before anything about its sender is known, so anyone who can
// send a datagram could otherwise keep the node busy at will.
struct THOpenLimits
{
    // Per source address (opens that came through a relay count only
    // towards the total: their relay budgets them already).
    std::uint64_t perSourcePerSecond = 20;
    std::uint64_t perSourceBurst = 40;
    // Over all sources together.
    std::uint64_t totalPerSecond = 1000;
    std::uint64_t totalBurst = 1000;
    // Source addresses tracked at once; beyond it the one heard from least
    // recently is forgotten (its budget starts full again), so a flood from
    // many forged addresses costs bounded memory.
    std::size_t maxSources = 4096;
};

// Admits opens within THOpenLimits and counts the ones it turns away. Never
// queues anything: an open it refuses is dropped.
class THOpenBudget
{
public:
    explicit THOpenBudget(THOpenLimits limits = {});

    const THOpenLimits& limits() const { return m_limits; }
    // Starts over with new limits (every budget full).
    void setLimits(THOpenLimits limits);

    // Whether an open from `source` (an IPv4 address in host order; nullptr
    // for one that came through a relay) may be processed at monotonic
    // `nowMillis`. Takes from both budgets when it may, from neither when not.
    bool admit(const std::uint32_t* source, std::int64_t nowMillis);

    struct Counts
    {
        std::uint64_t admitted = 0;
        std::uint64_t overSourceBudget = 0;
        std::uint64_t overTotalBudget = 0;
    };
    const Counts& counts() const { return m_counts; }
    std::size_t trackedSources() const { return m_sources.size(); }

private:
    THRateBudget& sourceBudget(std::uint32_t source);

    THOpenLimits m_limits;
    THRateBudget m_total;
    // Most recently heard first.
    std::list<std::pair<std::uint32_t, THRateBudget>> m_recent;
    std::unordered_map<std::uint32_t, std::list<std::pair<std::uint32_t, THRateBudget>>::iterator> m_sources;
    Counts m_counts;
};
