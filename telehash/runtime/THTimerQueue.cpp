#include "THTimerQueue.h"

#include <algorithm>
#include <vector>

namespace {

std::int64_t roundUpToSecond(std::int64_t millis)
{
    std::int64_t rest = millis % 1000;
    if (rest < 0) {
        rest += 1000;
    }
    return rest == 0 ? millis : millis + (1000 - rest);
}

bool isCoarse(std::int64_t interval)
{
    return interval >= THTimerQueue::kCoarseRepeatMillis;
}

} // namespace

THTimerId THTimerQueue::start(
    std::int64_t nowMillis, std::int64_t delayMillis, bool repeating, std::function<void()> task)
{
    THTimerId id = ++m_lastId;
    if (!task) {
        return id;
    }
    // A zero interval would make a repeating timer run on every wake-up.
    std::int64_t delay = std::clamp<std::int64_t>(delayMillis, repeating ? 1 : 0, kLongestDelayMillis);
    std::int64_t interval = repeating ? delay : 0;
    std::int64_t deadline = firstDeadline(nowMillis, delay, interval);
    m_entries.emplace(id, Entry { std::move(task), deadline, interval });
    m_order.emplace(deadline, id);
    return id;
}

void THTimerQueue::cancel(THTimerId timer)
{
    auto it = m_entries.find(timer);
    if (it == m_entries.end()) {
        return;
    }
    m_order.erase({ it->second.deadline, timer });
    // A task cancelling its own timer runs from a moved-out copy, so erasing
    // the entry never destroys the closure under it.
    m_entries.erase(it);
}

void THTimerQueue::runDue(std::int64_t nowMillis, const std::function<void()>& beforeTask)
{
    std::vector<std::pair<std::int64_t, THTimerId>> due;
    for (auto it = m_order.begin(); it != m_order.end() && it->first <= nowMillis; ++it) {
        due.push_back(*it);
    }
    for (const auto& [deadline, id] : due) {
        // Earlier tasks may have cancelled it, or a nested call run it.
        auto it = m_entries.find(id);
        if (it == m_entries.end() || it->second.deadline != deadline || !it->second.task) {
            continue;
        }
        m_order.erase({ deadline, id });
        std::function<void()> task = std::move(it->second.task);
        if (it->second.interval == 0) {
            m_entries.erase(it);
            if (beforeTask) {
                beforeTask();
            }
            task();
            continue;
        }
        // Rescheduled before it runs, so the task may cancel it; the entry
        // has no task meanwhile, which a nested call skips.
        it->second.deadline = nextDeadline(deadline, it->second.interval, nowMillis);
        m_order.emplace(it->second.deadline, id);
        if (beforeTask) {
            beforeTask();
        }
        task();
        // Tasks may start timers, which can rehash the table.
        if (auto again = m_entries.find(id); again != m_entries.end()) {
            again->second.task = std::move(task);
        }
    }
}

std::optional<std::int64_t> THTimerQueue::nextDeadline() const
{
    if (m_order.empty()) {
        return std::nullopt;
    }
    return m_order.begin()->first;
}

void THTimerQueue::clear()
{
    // Moved out first: a closure's destructor may call back into cancel().
    auto entries = std::move(m_entries);
    m_entries.clear();
    m_order.clear();
    entries.clear();
}

std::int64_t THTimerQueue::firstDeadline(std::int64_t nowMillis, std::int64_t delayMillis, std::int64_t interval)
{
    std::int64_t deadline = nowMillis + delayMillis;
    return isCoarse(interval) ? roundUpToSecond(deadline) : deadline;
}

std::int64_t THTimerQueue::nextDeadline(std::int64_t previous, std::int64_t interval, std::int64_t nowMillis)
{
    // Keeps its rhythm; after a stall (a suspended machine) it does not fire
    // again for every interval missed, it starts afresh from now.
    std::int64_t deadline = previous + interval;
    if (deadline <= nowMillis) {
        deadline = nowMillis + interval;
    }
    return isCoarse(interval) ? roundUpToSecond(deadline) : deadline;
}
