#pragma once

#include "THSimRandom.h"
#include "runtime/THRandomSource.h"

// A node's random bytes: its own seeded stream, so that keys and nonces
// replay exactly with the seed.
class THSimRandomSource : public THRandomSource
{
public:
    explicit THSimRandomSource(THSimRandom random);
    void fill(std::uint8_t* out, std::size_t length) override;

private:
    THSimRandom m_random;
};
