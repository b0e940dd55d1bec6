#pragma once

#include <functional>

// Reports the machine going to sleep and waking. Before sleeping, the
// system waits (up to a limit of its own) until the application says it is
// ready, so "offline" can reach friends while the network is still there.
class ZLSleepSource
{
public:
    // Call `ready` once what must happen before the sleep is done; calling
    // it late, twice or after a wake is harmless.
    using SleepHandler = std::function<void(std::function<void()> ready)>;
    using WakeHandler = std::function<void()>;

    virtual ~ZLSleepSource() = default;

    // Replaces both handlers; empty ones stop the reports. Called on the
    // loop thread, and the handlers run there.
    virtual void setHandlers(SleepHandler aboutToSleep, WakeHandler woke) = 0;
};
