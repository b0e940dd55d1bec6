#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

using THSimEventId = std::uint64_t;

// Pending simulator events ordered by (due time, sequence number). The
// sequence number is given out in scheduling order, so events due at the same
// millisecond run in the order they were scheduled and every run of a seed
// replays identically.
class THSimEventQueue
{
public:
    THSimEventId push(std::int64_t atMillis, std::function<void()> task);
    // False when the event already ran or was cancelled.
    bool cancel(THSimEventId event);

    bool empty() const { return m_tasks.empty(); }
    std::size_t size() const { return m_tasks.size(); }

    // Due time of the earliest pending event.
    std::optional<std::int64_t> nextTime();
    // Removes the earliest pending event; false when there is none.
    bool pop(std::int64_t& atMillis, std::function<void()>& task);

private:
    struct Entry
    {
        std::int64_t at;
        THSimEventId sequence;
    };

    void discardCancelledHead();
    void compactIfMostlyCancelled();

    // The heap holds only keys; a cancelled event leaves its key behind until
    // it reaches the head (or a compaction), which keeps cancel O(1).
    std::vector<Entry> m_heap;
    std::unordered_map<THSimEventId, std::function<void()>> m_tasks;
    THSimEventId m_nextSequence = 1;
};
