/*
 * Coalesces refresh requests into one queued call, using an atomic flag.
 */
#include "ZLQueuedRefresh.h"

#include <QMetaObject>
#include <QObject>

ZLQueuedRefresh::ZLQueuedRefresh(QObject* context, std::function<void()> refresh)
    : m_context(context)
    , m_refresh(std::move(refresh))
{
}

void ZLQueuedRefresh::schedule()
{
    if (m_queued.exchange(true) || !m_context) {
        return;
    }
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            // Cleared before the refresh runs, so a change during it queues another.
            m_queued = false;
            m_refresh();
        },
        Qt::QueuedConnection);
}
