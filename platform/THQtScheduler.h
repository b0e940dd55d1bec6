#pragma once

#include "runtime/THScheduler.h"

#include <QObject>
#include <cstddef>
#include <unordered_map>

class QTimerEvent;

// THScheduler on the Qt event loop of the thread that creates it. Each timer
// is a precise Qt timer of one QObject owned by this scheduler (no QTimer
// object per timer: a reliable channel starts timers per packet), so
// destroying the scheduler drops every pending timer and posted task without
// running or leaking them.
class THQtScheduler : public THScheduler
{
public:
    // Repeating timers at least this long fire on whole seconds (within a
    // second of their time); shorter ones and one-shot timers are precise.
    static constexpr std::int64_t kCoarseRepeatMillis = 20000;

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
    // Receives the timer events and posted tasks.
    class Owner : public QObject
    {
    public:
        explicit Owner(THQtScheduler& scheduler)
            : m_scheduler(scheduler)
        {
        }

    protected:
        void timerEvent(QTimerEvent* event) override;

    private:
        THQtScheduler& m_scheduler;
    };

    struct Entry
    {
        int qtTimer = 0;
        std::function<void()> task;
        bool repeating = false;
    };

    THTimerId start(std::int64_t millis, bool repeating, std::function<void()> task);
    void fire(int qtTimer);

    // Parent of every timer and receiver of posted tasks.
    Owner m_owner { *this };
    std::unordered_map<THTimerId, Entry> m_timers;
    std::unordered_map<int, THTimerId> m_byQtTimer;
    THTimerId m_lastId = THNoTimer;
};
