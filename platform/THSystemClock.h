#pragma once

#include "runtime/THClock.h"

// The kernel's clocks: CLOCK_REALTIME for stamps, CLOCK_MONOTONIC for every
// timeout, so that setting the system time never moves a deadline.
class THSystemClock : public THClock
{
public:
    std::int64_t wallMillis() const override;
    std::int64_t monotonicMillis() const override;
    std::int64_t wallSeconds() const override;
};
