#pragma once

#include <cstdint>
#include <functional>

using THTimerId = std::uint64_t;
constexpr THTimerId THNoTimer = 0;

// The node's event loop: delayed and repeating work, and work posted to run
// after the current event. Everything runs on the loop's one thread, so no
// callback ever races another.
class THScheduler
{
public:
    virtual ~THScheduler() = default;

    // Runs `task` once after `delayMillis` (monotonic). Returns an id for
    // cancelTimer; never THNoTimer.
    virtual THTimerId startTimer(std::int64_t delayMillis, std::function<void()> task) = 0;
    // Runs `task` every `intervalMillis` until cancelled.
    virtual THTimerId startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task) = 0;
    // Cancelling an unknown, fired or already cancelled timer is harmless.
    virtual void cancelTimer(THTimerId timer) = 0;
    // Runs `task` on the loop after the current event has been handled.
    virtual void post(std::function<void()> task) = 0;
};
