/*
 * Admits or refuses new sessions by counting recent admissions in a time-ordered queue, with
 * per-device counts that expiry lowers in step.
 */
#include "ZLChatRateLimiter.h"

void ZLChatRateLimiter::expire(std::int64_t now)
{
    // Stops at the first entry still inside the window, so `now` must not go backwards between
    // calls.
    while (!m_admitted.empty() && now - m_admitted.front().first >= m_limits.windowMillis) {
        auto found = m_perDevice.find(m_admitted.front().second);
        if (found != m_perDevice.end() && --found->second == 0) {
            m_perDevice.erase(found);
        }
        m_admitted.pop_front();
    }
}

bool ZLChatRateLimiter::admit(const std::string& device, std::int64_t now)
{
    expire(now);
    if (m_admitted.size() >= m_limits.total) {
        return false;
    }
    auto& count = m_perDevice[device];
    if (count >= m_limits.perDevice) {
        return false;
    }
    ++count;
    m_admitted.emplace_back(now, device);
    return true;
}
