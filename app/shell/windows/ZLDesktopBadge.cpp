/*
 * Passes one count on to the launcher entry and the tray icon, skipping whichever is null.
 */
#include "ZLDesktopBadge.h"

#include "ZLTrayIcon.h"

#include <algorithm>
#include <limits>

ZLDesktopBadge::ZLDesktopBadge(ZLLauncherBadge* launcher, ZLTrayIcon* tray)
    : m_launcher(launcher)
    , m_tray(tray)
{
}

void ZLDesktopBadge::setCount(std::size_t count, bool urgent)
{
    if (m_launcher) {
        m_launcher->setCount(count, urgent);
    }
    if (m_tray) {
        // Capped before the cast, so a count beyond int's range shows as 2147483647.
        m_tray->setUnreadCount(static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max())));
    }
}
