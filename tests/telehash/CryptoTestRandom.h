#pragma once

#include "runtime/THRandomSource.h"

#include <cstdint>

// A seeded, reproducible THRandomSource (splitmix64) for crypto tests: the
// same seed yields the same keys, paddings and blinding factors.
class CryptoTestRandom final : public THRandomSource
{
public:
    explicit CryptoTestRandom(std::uint64_t seed)
        : m_state(seed)
    {
    }

    void fill(std::uint8_t* out, std::size_t length) override
    {
        for (std::size_t i = 0; i < length; ++i) {
            if (m_available == 0) {
                m_word = next();
                m_available = 8;
            }
            out[i] = static_cast<std::uint8_t>(m_word);
            m_word >>= 8;
            --m_available;
        }
    }

private:
    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    std::uint64_t m_state;
    std::uint64_t m_word = 0;
    int m_available = 0;
};
