#pragma once

#include <cstddef>

// The count on the application's launcher icon (dock, panel or tray).
class ZLLauncherBadge
{
public:
    virtual ~ZLLauncherBadge() = default;

    // 0 hides the count. `urgent` asks for the user's attention until the
    // application is activated; otherwise the launcher may signal once.
    virtual void setCount(std::size_t count, bool urgent) = 0;
};
