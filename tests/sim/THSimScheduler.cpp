#include "THSimScheduler.h"

#include "THSimulator.h"

#include <algorithm>

THSimScheduler::THSimScheduler(THSimulator& simulator)
    : m_simulator(simulator)
{
}

THSimScheduler::~THSimScheduler()
{
    for (const auto& [timer, event] : m_pending) {
        m_simulator.cancel(event);
    }
}

THTimerId THSimScheduler::startTimer(std::int64_t delayMillis, std::function<void()> task)
{
    const THTimerId timer = m_nextTimer++;
    m_pending[timer]
        = m_simulator.scheduleAfter(std::max<std::int64_t>(delayMillis, 0), [this, timer, task = std::move(task)]() {
              m_pending.erase(timer);
              task();
          });
    return timer;
}

THTimerId THSimScheduler::startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task)
{
    const THTimerId timer = m_nextTimer++;
    // A zero interval would fire forever without the clock moving.
    armRepeating(
        timer, std::max<std::int64_t>(intervalMillis, 1), std::make_shared<std::function<void()>>(std::move(task)));
    return timer;
}

void THSimScheduler::armRepeating(
    THTimerId timer, std::int64_t intervalMillis, std::shared_ptr<std::function<void()>> task)
{
    m_pending[timer] = m_simulator.scheduleAfter(intervalMillis, [this, timer, intervalMillis, task]() {
        // Re-armed before the task runs, so the task may cancel its own timer
        // (or destroy this scheduler) and the next round is cancelled with it.
        armRepeating(timer, intervalMillis, task);
        (*task)();
    });
}

void THSimScheduler::cancelTimer(THTimerId timer)
{
    auto found = m_pending.find(timer);
    if (found == m_pending.end()) {
        return;
    }
    m_simulator.cancel(found->second);
    m_pending.erase(found);
}

void THSimScheduler::post(std::function<void()> task)
{
    // Due now, with a later sequence number than the running event.
    startTimer(0, std::move(task));
}
