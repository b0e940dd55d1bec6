#pragma once

#include "runtime/THRandomSource.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// Random bytes from the kernel's CSPRNG (getrandom). Key material depends on
// this, so a source that cannot deliver stops the process instead of handing
// out predictable bytes.
//
// Every line packet needs a fresh IV, and one getrandom call per packet is a
// measurable share of the send path, so small requests are served from a pool
// that one call refills. Bytes leave the pool once: they are wiped as they are
// handed out. The pool lives in its own page that the kernel zeroes in a
// forked child (MADV_WIPEONFORK), so parent and child never share bytes; where
// that cannot be arranged, every request goes to the kernel.
class THSystemRandom : public THRandomSource
{
public:
    // Requests above this size go to the kernel directly.
    static constexpr std::size_t kPooledRequestLimit = 256;

    THSystemRandom();
    ~THSystemRandom() override;
    THSystemRandom(const THSystemRandom&) = delete;
    THSystemRandom& operator=(const THSystemRandom&) = delete;

    void fill(std::uint8_t* out, std::size_t length) override;

private:
    struct Pool;

    std::mutex m_mutex;
    Pool* m_pool = nullptr;
};
