/*
 * Keeps two integer balances, one for packets and one for bytes, both full at the start. Each
 * query first credits the time passed since the last one, capped at capacity, then requires both
 * balances to cover the packet, so a refusal takes nothing. The caller supplies the time.
 */
#include "THRateBudget.h"

#include <algorithm>

// At 2000 packets per second and a burst of 2, capacity is 4,000,000 units, a packet costs 1000
// and each millisecond earns 2000, two packets.
THRateBudget::THRateBudget(std::uint64_t packetsPerSecond, std::uint64_t bytesPerSecond, std::uint64_t burstSeconds)
    : THRateBudget(packetsPerSecond, 1000, packetsPerSecond * burstSeconds, bytesPerSecond, burstSeconds)
{
}

THRateBudget::THRateBudget(std::uint64_t packetsPerPeriod, std::uint64_t periodMillis, std::uint64_t burstPackets,
    std::uint64_t bytesPerSecond, std::uint64_t byteBurstSeconds)
    : m_packetsPerPeriod(packetsPerPeriod)
    , m_bytesPerSecond(bytesPerSecond)
    , m_packetCost(periodMillis)
    , m_packetCapacity(burstPackets * periodMillis)
    , m_byteCapacity(bytesPerSecond * byteBurstSeconds * 1000)
    , m_packetMillis(m_packetCapacity)
    , m_byteMillis(m_byteCapacity)
{
}

THRateBudget THRateBudget::events(std::uint64_t count, std::uint64_t periodMillis, std::uint64_t burst)
{
    // A zero byte rate gives a zero byte capacity, so only calls with 0 bytes can pass.
    return THRateBudget(count, periodMillis, burst, 0, 0);
}

void THRateBudget::refill(std::int64_t nowMillis)
{
    // The first call only fixes the starting time, as the balances are already full.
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
    m_packetMillis = std::min(m_packetCapacity, m_packetMillis + elapsed * m_packetsPerPeriod);
    m_byteMillis = std::min(m_byteCapacity, m_byteMillis + elapsed * m_bytesPerSecond);
}

bool THRateBudget::allows(std::int64_t nowMillis, std::uint64_t bytes)
{
    refill(nowMillis);
    return m_packetMillis >= m_packetCost && m_byteMillis >= bytes * 1000;
}

bool THRateBudget::spend(std::int64_t nowMillis, std::uint64_t bytes)
{
    if (!allows(nowMillis, bytes)) {
        return false;
    }
    m_packetMillis -= m_packetCost;
    m_byteMillis -= bytes * 1000;
    return true;
}
