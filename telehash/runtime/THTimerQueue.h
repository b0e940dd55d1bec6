#pragma once

#include "THScheduler.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

// Pending timers ordered by deadline, for a scheduler that keeps one wake-up
// of its event loop for all of them: starting, cancelling and firing a timer
// cost O(log n) however many are pending. A seed holds a repeating timer per
// line, and an event loop's own timer list is linear in the timers it holds
// for every start and stop. Times are milliseconds of a monotonic clock the
// owner passes in.
class THTimerQueue
{
public:
    // Repeating timers at least this long fire on whole seconds (up to a
    // second after their time), so those falling into one second share one
    // wake-up; shorter ones and one-shot timers fire at their time.
    static constexpr std::int64_t kCoarseRepeatMillis = 20000;
    // Delays are clamped to this (about 24 days) rather than overflow.
    static constexpr std::int64_t kLongestDelayMillis = 0x7fffffff;

    // A task that is empty is never stored: its id stays valid to cancel.
    THTimerId start(std::int64_t nowMillis, std::int64_t delayMillis, bool repeating, std::function<void()> task);
    // Cancelling an unknown, fired or already cancelled timer is harmless.
    void cancel(THTimerId timer);

    // Runs the timers due at `nowMillis`: those due when it is called, in
    // deadline order (start order among equal deadlines). Timers a task
    // starts wait for the next call even if already due, so other events get
    // their turn between. `beforeTask` runs before each task; a task may run
    // a nested event loop, and the owner must be able to wake for what is
    // still due meanwhile. A nested call runs what the outer one has not.
    void runDue(std::int64_t nowMillis, const std::function<void()>& beforeTask = {});

    // The earliest deadline pending, if any.
    std::optional<std::int64_t> nextDeadline() const;
    // Timers started and neither fired (one-shot) nor cancelled.
    std::size_t size() const { return m_entries.size(); }
    // Drops every timer without running it.
    void clear();

private:
    struct Entry
    {
        std::function<void()> task;
        std::int64_t deadline = 0;
        // 0 for a one-shot timer.
        std::int64_t interval = 0;
    };

    static std::int64_t firstDeadline(std::int64_t nowMillis, std::int64_t delayMillis, std::int64_t interval);
    static std::int64_t nextDeadline(std::int64_t previous, std::int64_t interval, std::int64_t nowMillis);

    std::unordered_map<THTimerId, Entry> m_entries;
    // (deadline, id): ids grow, so equal deadlines keep start order.
    std::set<std::pair<std::int64_t, THTimerId>> m_order;
    THTimerId m_lastId = THNoTimer;
};
