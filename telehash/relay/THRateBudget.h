#pragma once

#include <cstdint>

// A token bucket over packets and bytes: `ratePerSecond` of each refills
// continuously up to a burst of `burstSeconds` worth. A relaying node spends
// from a few of these so that nobody can push unbounded traffic through it.
class THRateBudget
{
public:
    THRateBudget(std::uint64_t packetsPerSecond, std::uint64_t bytesPerSecond, std::uint64_t burstSeconds = 2);
    // A budget of events only (no byte limit; spend with 0 bytes): `count`
    // per `periodMillis`, at most `burst` at once. For rates below one per
    // second, such as expensive requests.
    static THRateBudget events(std::uint64_t count, std::uint64_t periodMillis, std::uint64_t burst);

    // Takes one packet of `bytes` at monotonic time `nowMillis` when the
    // budget allows it; false (nothing taken) otherwise.
    bool spend(std::int64_t nowMillis, std::uint64_t bytes);
    // Whether `spend` would succeed, without taking anything.
    bool allows(std::int64_t nowMillis, std::uint64_t bytes);

private:
    THRateBudget(std::uint64_t packetsPerPeriod, std::uint64_t periodMillis, std::uint64_t burstPackets,
        std::uint64_t bytesPerSecond, std::uint64_t byteBurstSeconds);

    void refill(std::int64_t nowMillis);

    std::uint64_t m_packetsPerPeriod;
    std::uint64_t m_bytesPerSecond;
    // A packet costs m_packetCost units and each millisecond refills
    // m_packetsPerPeriod of them (with a period of 1000 ms that is
    // thousandths of a packet, so refills of a few milliseconds count).
    std::uint64_t m_packetCost;
    std::uint64_t m_packetCapacity;
    std::uint64_t m_byteCapacity;
    std::uint64_t m_packetMillis;
    std::uint64_t m_byteMillis;
    std::int64_t m_lastRefill = -1;
};
