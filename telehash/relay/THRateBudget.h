#pragma once

#include <cstdint>

// A token bucket over packets and bytes: `ratePerSecond` of each refills
// continuously up to a burst of `burstSeconds` worth. A relaying node spends
// from a few of these so that nobody can push unbounded traffic through it.
class THRateBudget
{
public:
    THRateBudget(std::uint64_t packetsPerSecond, std::uint64_t bytesPerSecond, std::uint64_t burstSeconds = 2);

    // Takes one packet of `bytes` at monotonic time `nowMillis` when the
    // budget allows it; false (nothing taken) otherwise.
    bool spend(std::int64_t nowMillis, std::uint64_t bytes);
    // Whether `spend` would succeed, without taking anything.
    bool allows(std::int64_t nowMillis, std::uint64_t bytes);

private:
    void refill(std::int64_t nowMillis);

    std::uint64_t m_packetsPerSecond;
    std::uint64_t m_bytesPerSecond;
    // Stored in thousandths so that refills of a few milliseconds count.
    std::uint64_t m_packetCapacity;
    std::uint64_t m_byteCapacity;
    std::uint64_t m_packetMillis;
    std::uint64_t m_byteMillis;
    std::int64_t m_lastRefill = -1;
};
