#pragma once

#include <cstddef>
#include <cstdint>

// Cryptographically secure random bytes. Production draws from the kernel;
// the simulator draws from a seeded generator so runs replay exactly.
class THRandomSource
{
public:
    virtual ~THRandomSource() = default;
    virtual void fill(std::uint8_t* out, std::size_t length) = 0;
};
