#include "THRateBudget.h"

#include <algorithm>

THRateBudget::THRateBudget(std::uint64_t packetsPerSecond, std::uint64_t bytesPerSecond, std::uint64_t burstSeconds)
    : m_packetsPerSecond(packetsPerSecond)
    , m_bytesPerSecond(bytesPerSecond)
    , m_packetCapacity(packetsPerSecond * burstSeconds * 1000)
    , m_byteCapacity(bytesPerSecond * burstSeconds * 1000)
    , m_packetMillis(m_packetCapacity)
    , m_byteMillis(m_byteCapacity)
{
}

void THRateBudget::refill(std::int64_t nowMillis)
{
    if (m_lastRefill < 0) {
        m_lastRefill = nowMillis;
        return;
    }
    if (nowMillis < m_lastRefill) {
        // Time never runs back on a monotonic clock; if it seems to, refill
        // nothing until it has passed the last refill again.
        return;
    }
    auto elapsed = static_cast<std::uint64_t>(nowMillis - m_lastRefill);
    m_lastRefill = nowMillis;
    // Capped before multiplying: a long idle period only refills to the top.
    elapsed = std::min<std::uint64_t>(elapsed, 3600 * 1000);
    m_packetMillis = std::min(m_packetCapacity, m_packetMillis + elapsed * m_packetsPerSecond);
    m_byteMillis = std::min(m_byteCapacity, m_byteMillis + elapsed * m_bytesPerSecond);
}

bool THRateBudget::allows(std::int64_t nowMillis, std::uint64_t bytes)
{
    refill(nowMillis);
    return m_packetMillis >= 1000 && m_byteMillis >= bytes * 1000;
}

bool THRateBudget::spend(std::int64_t nowMillis, std::uint64_t bytes)
{
    if (!allows(nowMillis, bytes)) {
        return false;
    }
    m_packetMillis -= 1000;
    m_byteMillis -= bytes * 1000;
    return true;
}
