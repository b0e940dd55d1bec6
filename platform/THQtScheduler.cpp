#include "THQtScheduler.h"

#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <utility>

namespace {

// QTimer takes an int of milliseconds; longer delays are clamped rather than
// wrapped into negative (immediate) ones.
int qtInterval(std::int64_t millis, std::int64_t minimum)
{
    return static_cast<int>(std::clamp<std::int64_t>(millis, minimum, INT_MAX));
}

} // namespace

THQtScheduler::THQtScheduler() = default;

THQtScheduler::~THQtScheduler()
{
    // m_owner's destruction deletes the timers and discards posted tasks.
    m_timers.clear();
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
    auto* timer = new QTimer(&m_owner);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setSingleShot(!repeating);
    // A zero interval would make a repeating timer spin the loop.
    timer->setInterval(qtInterval(millis, repeating ? 1 : 0));
    QObject::connect(timer, &QTimer::timeout, &m_owner, [this, id] { fire(id); });
    m_timers.emplace(id, Entry { timer, std::move(task), repeating });
    timer->start();
    return id;
}

void THQtScheduler::cancelTimer(THTimerId timer)
{
    auto it = m_timers.find(timer);
    if (it == m_timers.end()) {
        return;
    }
    QTimer* qtimer = it->second.timer;
    // Erasing may destroy the running callback's closure only if it is still
    // stored here; fire() moves it out while it runs.
    m_timers.erase(it);
    dispose(qtimer);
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

void THQtScheduler::fire(THTimerId id)
{
    auto it = m_timers.find(id);
    if (it == m_timers.end() || !it->second.task) {
        // Cancelled, or re-entered from a nested loop while its own callback
        // is still running.
        return;
    }
    QTimer* timer = it->second.timer;
    // The callback may cancel this or any other timer, or start new ones
    // (which can rehash the map), so it runs from a local copy and the map is
    // looked up again afterwards.
    std::function<void()> task = std::move(it->second.task);
    bool repeating = it->second.repeating;
    if (!repeating) {
        m_timers.erase(it);
        // Already stopped (single shot); it goes once its signal returns.
        QObject::disconnect(timer, nullptr, &m_owner, nullptr);
        timer->deleteLater();
        task();
        return;
    }
    m_firing.push_back(timer);
    task();
    m_firing.pop_back();
    auto again = m_timers.find(id);
    if (again != m_timers.end()) {
        again->second.task = std::move(task);
    }
}

void THQtScheduler::dispose(QTimer* timer)
{
    timer->stop();
    QObject::disconnect(timer, nullptr, &m_owner, nullptr);
    if (std::find(m_firing.begin(), m_firing.end(), timer) != m_firing.end()) {
        timer->deleteLater();
    } else {
        delete timer;
    }
}
