#pragma once

#include "shell/ZLLauncherBadge.h"

class ZLTrayIcon;

// The count shown in both places a desktop may show it: on the launcher
// entry (docks and panels that read it) and on the tray icon.
class ZLDesktopBadge : public ZLLauncherBadge
{
public:
    // Either may be null (no tray in this session).
    ZLDesktopBadge(ZLLauncherBadge* launcher, ZLTrayIcon* tray);

    void setCount(std::size_t count, bool urgent) override;

private:
    ZLLauncherBadge* m_launcher;
    ZLTrayIcon* m_tray;
};
