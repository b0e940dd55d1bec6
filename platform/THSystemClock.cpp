/*
 * Reads the kernel's clocks through clock_gettime, as milliseconds or whole seconds.
 */
#include "THSystemClock.h"

#include <ctime>

namespace {

std::int64_t millisOf(clockid_t clock)
{
    timespec now {};
    // clock_gettime cannot fail for these clocks on Linux.
    clock_gettime(clock, &now);
    // The division truncates: 2 s and 345678901 ns give 2345.
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

std::int64_t THSystemClock::wallMillis() const
{
    return millisOf(CLOCK_REALTIME);
}

std::int64_t THSystemClock::monotonicMillis() const
{
    return millisOf(CLOCK_MONOTONIC);
}

std::int64_t THSystemClock::wallSeconds() const
{
    timespec now {};
    // The coarse clock holds the time of the last kernel tick, so just after a second turns it can
    // still give the previous one.
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}
