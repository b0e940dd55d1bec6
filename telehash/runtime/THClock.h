#pragma once

#include <cstdint>

// Time as the node sees it. Wall time is only for stamps that go on the
// wire or into storage; every timeout is measured on the monotonic clock so
// that a change of the system time never fires or starves a timer.
class THClock
{
public:
    virtual ~THClock() = default;

    // Milliseconds since 1970 (the "at" of an open packet).
    virtual std::int64_t wallMillis() const = 0;
    // Milliseconds since an arbitrary fixed point; never goes backwards.
    virtual std::int64_t monotonicMillis() const = 0;

    // Whole seconds since 1970, for activity stamps read on every packet; a
    // clock may answer it more cheaply than wallMillis.
    virtual std::int64_t wallSeconds() const { return wallMillis() / 1000; }
};
