#pragma once

#include <cstddef>
#include <cstdint>

// The simulator's own pseudo-random generator (xoshiro256**, seeded through
// splitmix64). It is written out here rather than taken from <random> because
// the standard distributions differ between library versions, and a seed must
// replay the same run on every machine.
class THSimRandom
{
public:
    // `stream` picks an independent sequence for the same seed, so that each
    // node and the network draw without disturbing one another.
    explicit THSimRandom(std::uint64_t seed, std::uint64_t stream = 0);

    std::uint64_t next();
    // Uniform in [0, bound); 0 when bound is 0.
    std::uint64_t below(std::uint64_t bound);
    // Uniform in [low, high], both inclusive.
    std::int64_t between(std::int64_t low, std::int64_t high);
    // Uniform in [0, 1).
    double unit();
    // True with probability `p`; draws nothing when the outcome is certain.
    bool chance(double p);
    void fill(std::uint8_t* out, std::size_t length);

private:
    std::uint64_t m_state[4];
};
