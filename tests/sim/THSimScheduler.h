#pragma once

#include "THSimEventQueue.h"
#include "runtime/THScheduler.h"

#include <functional>
#include <memory>
#include <unordered_map>

class THSimulator;

// A node's event loop on the simulator's shared queue. Destroying it cancels
// everything the node still had pending, so a node torn down mid-test leaves
// no callbacks behind.
class THSimScheduler : public THScheduler
{
public:
    explicit THSimScheduler(THSimulator& simulator);
    ~THSimScheduler() override;

    THTimerId startTimer(std::int64_t delayMillis, std::function<void()> task) override;
    THTimerId startRepeatingTimer(std::int64_t intervalMillis, std::function<void()> task) override;
    void cancelTimer(THTimerId timer) override;
    void post(std::function<void()> task) override;

    std::size_t pendingTimers() const { return m_pending.size(); }

private:
    void armRepeating(THTimerId timer, std::int64_t intervalMillis, std::shared_ptr<std::function<void()>> task);

    THSimulator& m_simulator;
    // Timer (or post) id -> the queue event that will run it next.
    std::unordered_map<THTimerId, THSimEventId> m_pending;
    THTimerId m_nextTimer = 1;
};
