#pragma once

#include "runtime/THScheduler.h"
#include "runtime/THTimerQueue.h"

#include <QObject>
#include <cstddef>
#include <cstdint>

class QTimerEvent;

// THScheduler on the Qt event loop of the thread that creates it. The
// timers live in a deadline queue here and Qt holds one timer, for the
// earliest of them: Qt's own timer list costs time linear in the timers it
// holds to start or stop one, and a seed holds a timer per line while a
// reliable channel starts timers per packet. Destroying the scheduler drops
// every pending timer and posted task without running or leaking them.
class THQtScheduler : public THScheduler
{
public:
    // Repeating timers at least this long fire on whole seconds (within a
    // second of their time); shorter ones and one-shot timers are precise.
    static constexpr std::int64_t kCoarseRepeatMillis = THTimerQueue::kCoarseRepeatMillis;

    THQtScheduler();
    ~THQtScheduler() override;

    THQtScheduler(const THQtScheduler&) = delete;
    THQtScheduler& operator=(const THQtScheduler&) = delete;

    THTimerId startTimer(std::int64_t delayMillis, std::function<void()> task) override;
    THTimerId startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task) override;
    void cancelTimer(THTimerId timer) override;
    void post(std::function<void()> task) override;

    // Timers started and neither fired (one-shot) nor cancelled.
    std::size_t pendingTimerCount() const { return m_queue.size(); }

private:
    // Receives the wake-up timer's events and posted tasks.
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

    THTimerId start(std::int64_t millis, bool repeating, std::function<void()> task);
    void wake(int qtTimer);
    // Arms the Qt timer for the earliest deadline. `early` keeps one already
    // armed for an earlier time (it fires, finds nothing due and re-arms).
    void arm(bool early);
    void disarm();
    static std::int64_t nowMillis();

    // Parent of the wake-up timer and receiver of posted tasks.
    Owner m_owner { *this };
    THTimerQueue m_queue;
    int m_wakeTimer = 0;
    std::int64_t m_wakeDeadline = 0;
};
