#include "THQtScheduler.h"

#include <QMetaObject>
#include <QThread>
#include <QTimerEvent>
#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

THQtScheduler::THQtScheduler() = default;

THQtScheduler::~THQtScheduler()
{
    // m_owner's destruction stops the wake-up and discards posted tasks.
    m_queue.clear();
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
    if (!m_owner.thread()->eventDispatcher()) {
        // Like a QTimer without an event loop, it never fires; the id stays
        // valid to cancel, harmlessly.
        return m_queue.start(nowMillis(), millis, repeating, {});
    }
    THTimerId id = m_queue.start(nowMillis(), millis, repeating, std::move(task));
    arm(true);
    return id;
}

void THQtScheduler::cancelTimer(THTimerId timer)
{
    // The wake-up stays: if it was for this timer it finds nothing due and
    // re-arms, which is cheaper than re-arming on every cancel.
    m_queue.cancel(timer);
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
    m_scheduler.wake(event->timerId());
}

void THQtScheduler::wake(int qtTimer)
{
    if (qtTimer != m_wakeTimer) {
        // A wake-up replaced with its event already queued.
        return;
    }
    // Qt does not deliver a timer again while its event is being handled,
    // so should a task run a nested event loop, only a fresh timer can wake
    // it for what is still due: each task re-arms before it runs.
    disarm();
    m_queue.runDue(nowMillis(), [this] { arm(true); });
    arm(false);
}

void THQtScheduler::arm(bool early)
{
    auto next = m_queue.nextDeadline();
    if (!next) {
        disarm();
        return;
    }
    if (m_wakeTimer != 0 && (m_wakeDeadline == *next || (early && m_wakeDeadline < *next))) {
        return;
    }
    disarm();
    auto delay = std::clamp<std::int64_t>(*next - nowMillis(), 0, INT_MAX);
    m_wakeTimer = m_owner.startTimer(static_cast<int>(delay), Qt::PreciseTimer);
    m_wakeDeadline = *next;
}

void THQtScheduler::disarm()
{
    if (m_wakeTimer != 0) {
        m_owner.killTimer(m_wakeTimer);
        m_wakeTimer = 0;
    }
}

std::int64_t THQtScheduler::nowMillis()
{
    // The clock of Qt's own timers, so a wake-up is never early for its
    // deadline.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
