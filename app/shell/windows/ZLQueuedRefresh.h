#pragma once

#include <QPointer>
#include <atomic>
#include <functional>

class QObject;

// Runs `refresh` once, on a later turn of the event loop of `context`,
// however often it was asked for before then. Changes come in bursts (one
// friend's state change posts several notifications), sometimes while the
// directory is half way through an operation: a window is brought up to
// date once, and from the loop.
class ZLQueuedRefresh
{
public:
    ZLQueuedRefresh(QObject* context, std::function<void()> refresh);

    // Safe from any thread; the refresh runs on the context's thread, and
    // not at all once the context is gone.
    void schedule();

private:
    QPointer<QObject> m_context;
    std::function<void()> m_refresh;
    std::atomic<bool> m_queued { false };
};
