#include "THEventWindow.h"

THEventWindow::THEventWindow(std::size_t maxEvents, std::int64_t windowMillis)
    : m_maxEvents(maxEvents)
    , m_windowMillis(windowMillis)
{
}

bool THEventWindow::take(std::int64_t nowMillis)
{
    while (!m_times.empty() && nowMillis - m_times.front() >= m_windowMillis) {
        m_times.pop_front();
    }
    if (m_times.size() >= m_maxEvents) {
        return false;
    }
    m_times.push_back(nowMillis);
    return true;
}
