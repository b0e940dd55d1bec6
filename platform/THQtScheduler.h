#pragma once

#include "runtime/THScheduler.h"

#include <QObject>
#include <cstddef>
#include <unordered_map>
#include <vector>

class QTimer;

// THScheduler on the Qt event loop of the thread that creates it. Each timer
// is a precise QTimer owned by this scheduler, so destroying the scheduler
// drops every pending timer and posted task without running or leaking them.
class THQtScheduler : public THScheduler
{
public:
    THQtScheduler();
    ~THQtScheduler() override;

    THQtScheduler(const THQtScheduler&) = delete;
    THQtScheduler& operator=(const THQtScheduler&) = delete;

    THTimerId startTimer(std::int64_t delayMillis, std::function<void()> task) override;
    THTimerId startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task) override;
    void cancelTimer(THTimerId timer) override;
    void post(std::function<void()> task) override;

    // Timers started and neither fired (one-shot) nor cancelled.
    std::size_t pendingTimerCount() const { return m_timers.size(); }

private:
    struct Entry
    {
        QTimer* timer = nullptr;
        std::function<void()> task;
        bool repeating = false;
    };

    THTimerId start(std::int64_t millis, bool repeating, std::function<void()> task);
    void fire(THTimerId id);
    void dispose(QTimer* timer);

    // Parent of every timer and receiver of posted tasks.
    QObject m_owner;
    std::unordered_map<THTimerId, Entry> m_timers;
    THTimerId m_lastId = THNoTimer;
    // Repeating timers whose callbacks are running (more than one only under
    // a nested event loop); none may be deleted under its own timeout signal.
    std::vector<QTimer*> m_firing;
};
