/*
 * Produces a repeatable random sequence from a seed and a stream number. The constructor expands
 * both into the state with splitmix64, next() advances that state by one xoshiro256** step, and
 * the other methods shape its output, so an extra draw shifts the results that follow.
 */
#include "THSimRandom.h"

#include <cstring>

namespace {

std::uint64_t splitmix64(std::uint64_t& x)
{
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

} // namespace

THSimRandom::THSimRandom(std::uint64_t seed, std::uint64_t stream)
{
    // Mixing the stream through its own splitmix step keeps neighbouring
    // streams (node 1, node 2) from starting on overlapping sequences.
    std::uint64_t streamMix = stream;
    std::uint64_t x = seed ^ splitmix64(streamMix);
    for (auto& word : m_state) {
        word = splitmix64(x);
    }
}

std::uint64_t THSimRandom::next()
{
    const std::uint64_t result = rotl(m_state[1] * 5, 7) * 9;
    const std::uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotl(m_state[3], 45);
    return result;
}

std::uint64_t THSimRandom::below(std::uint64_t bound)
{
    if (bound == 0) {
        return 0;
    }
    // Rejection keeps every value equally likely.
    const std::uint64_t limit = ~0ull - (~0ull % bound);
    // With bound 10 the remainder is 5, so the top six 64-bit values are redrawn and the rest
    // split evenly into tens.
    std::uint64_t value;
    do {
        value = next();
    } while (value >= limit);
    return value % bound;
}

std::int64_t THSimRandom::between(std::int64_t low, std::int64_t high)
{
    if (high <= low) {
        return low;
    }
    // Unsigned arithmetic avoids signed overflow on wide ranges; -5 to 5 gives a span of 11.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + below(span));
}

double THSimRandom::unit()
{
    // Keeps the top 53 bits, which a double holds exactly, so the result is at least 0 and below
    // 1.
    return static_cast<double>(next() >> 11) * 0x1.0p-53;
}

bool THSimRandom::chance(double p)
{
    // Certain outcomes consume no draw, so raising a probability from 0 to 0.1 shifts the later
    // sequence.
    if (p <= 0.0) {
        return false;
    }
    if (p >= 1.0) {
        return true;
    }
    return unit() < p;
}

void THSimRandom::fill(std::uint8_t* out, std::size_t length)
{
    while (length > 0) {
        const std::uint64_t word = next();
        const std::size_t n = length < sizeof word ? length : sizeof word;
        std::memcpy(out, &word, n);
        out += n;
        length -= n;
    }
}
