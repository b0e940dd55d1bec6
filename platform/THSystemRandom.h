#pragma once

#include "runtime/THRandomSource.h"

// Random bytes from the kernel's CSPRNG (getrandom). Key material depends on
// this, so a source that cannot deliver stops the process instead of handing
// out predictable bytes.
class THSystemRandom : public THRandomSource
{
public:
    void fill(std::uint8_t* out, std::size_t length) override;
};
