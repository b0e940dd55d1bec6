/*
 * Reads both clocks from the simulator on every call and adds the node's skew to wall time only.
 */
#include "THSimClock.h"

#include "THSimulator.h"

THSimClock::THSimClock(const THSimulator& simulator, const std::int64_t& wallSkewMillis)
    : m_simulator(simulator)
    , m_wallSkewMillis(wallSkewMillis)
{
}

std::int64_t THSimClock::wallMillis() const
{
    return m_simulator.wallMillis() + m_wallSkewMillis;
}

std::int64_t THSimClock::monotonicMillis() const
{
    return m_simulator.nowMillis();
}
