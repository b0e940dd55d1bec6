#pragma once

#include "runtime/THClock.h"

#include <cstdint>

class THSimulator;

// A node's view of the simulator's clock; `wallSkew` points at the node's own
// wall clock offset so a test can skew one node.
class THSimClock : public THClock
{
public:
    THSimClock(const THSimulator& simulator, const std::int64_t& wallSkewMillis);

    std::int64_t wallMillis() const override;
    std::int64_t monotonicMillis() const override;

private:
    const THSimulator& m_simulator;
    const std::int64_t& m_wallSkewMillis;
};
