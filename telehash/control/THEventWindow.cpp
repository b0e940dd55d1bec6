/*
 * Keeps the times of accepted events in a ring and refuses another while maxEvents of them are
 * still inside the window.
 */
#include "THEventWindow.h"

THEventWindow::THEventWindow(std::size_t maxEvents, std::int64_t windowMillis)
    : m_maxEvents(maxEvents)
    , m_windowMillis(windowMillis)
{
}

bool THEventWindow::take(std::int64_t nowMillis)
{
    // An event exactly windowMillis old has already left the window.
    while (m_count > 0 && nowMillis - m_times[m_first] >= m_windowMillis) {
        m_first = (m_first + 1) % m_maxEvents;
        --m_count;
    }
    if (m_count >= m_maxEvents) {
        return false;
    }
    if (m_times.empty()) {
        m_times.resize(m_maxEvents);
    }
    m_times[(m_first + m_count) % m_maxEvents] = nowMillis;
    ++m_count;
    return true;
}
