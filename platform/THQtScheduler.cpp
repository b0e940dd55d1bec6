#include "THQtScheduler.h"

#include <QMetaObject>
#include <QTimerEvent>
#include <algorithm>
#include <climits>
#include <utility>

namespace {

// Qt takes an int of milliseconds; longer delays are clamped rather than
// wrapped into negative (immediate) ones.
int qtInterval(std::int64_t millis, std::int64_t minimum)
{
    return static_cast<int>(std::clamp<std::int64_t>(millis, minimum, INT_MAX));
}

} // namespace

THQtScheduler::THQtScheduler() = default;

THQtScheduler::~THQtScheduler()
{
    // m_owner's destruction stops its timers and discards posted tasks.
    m_timers.clear();
    m_byQtTimer.clear();
}

THTimerId THQtScheduler::startTimer(std::int64_t delayMillis, std::function<void()> task)
{
    return start(delayMillis, false, std::move(task));
}

THTimerId THQtScheduler::startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task)
{
    return start(intervalMillis, true, std::move(task));
}

THTimerId THQtScheduler::start(std::int64_t millis, bool repeating, std::function<void()> task)
{
    THTimerId id = ++m_lastId;
    if (!task) {
        // Nothing to run: the id stays valid to cancel, harmlessly.
        return id;
    }
    // A zero interval would make a repeating timer spin the loop. Long
    // repeating timers (every line's link ping) may fire within a second of
    // their time, so Qt wakes once for all that fall into that second
    // instead of once each: a seed holds thousands.
    Qt::TimerType type = repeating && millis >= kCoarseRepeatMillis ? Qt::VeryCoarseTimer : Qt::PreciseTimer;
    int qtTimer = m_owner.startTimer(qtInterval(millis, repeating ? 1 : 0), type);
    if (qtTimer == 0) {
        // No event dispatcher: like a QTimer then, it never fires.
        return id;
    }
    m_timers.emplace(id, Entry { qtTimer, std::move(task), repeating });
    m_byQtTimer.emplace(qtTimer, id);
    return id;
}

void THQtScheduler::cancelTimer(THTimerId timer)
{
    auto it = m_timers.find(timer);
    if (it == m_timers.end()) {
        return;
    }
    int qtTimer = it->second.qtTimer;
    // Erasing may destroy the running callback's closure only if it is still
    // stored here; fire() moves it out while it runs.
    m_timers.erase(it);
    m_byQtTimer.erase(qtTimer);
    m_owner.killTimer(qtTimer);
}

void THQtScheduler::post(std::function<void()> task)
{
    QMetaObject::invokeMethod(
        &m_owner,
        [task = std::move(task)] {
            if (task) {
                task();
            }
        },
        Qt::QueuedConnection);
}

void THQtScheduler::Owner::timerEvent(QTimerEvent* event)
{
    m_scheduler.fire(event->timerId());
}

void THQtScheduler::fire(int qtTimer)
{
    auto byQt = m_byQtTimer.find(qtTimer);
    if (byQt == m_byQtTimer.end()) {
        // Cancelled, with its event already queued.
        return;
    }
    THTimerId id = byQt->second;
    auto it = m_timers.find(id);
    if (it == m_timers.end() || !it->second.task) {
        // Re-entered from a nested loop while its own callback is still
        // running.
        return;
    }
    // The callback may cancel this or any other timer, or start new ones
    // (which can rehash the maps), so it runs from a local copy and the map
    // is looked up again afterwards.
    std::function<void()> task = std::move(it->second.task);
    if (!it->second.repeating) {
        m_timers.erase(it);
        m_byQtTimer.erase(byQt);
        m_owner.killTimer(qtTimer);
        task();
        return;
    }
    task();
    auto again = m_timers.find(id);
    if (again != m_timers.end()) {
        again->second.task = std::move(task);
    }
}
