#pragma once

#include "shell/ZLLauncherBadge.h"

#include <QDBusConnection>
#include <QString>

// The count on the launcher icon through the com.canonical.Unity.LauncherEntry
// Update signal (Ubuntu's dock, KDE's task manager, Dash to Dock, Plank).
// Docks that do not listen simply miss it.
class ZLUnityLauncherBadge : public ZLLauncherBadge
{
public:
    static constexpr const char* kAppUri = "application://org.zolan.Messenger.desktop";
    static constexpr const char* kObjectPath = "/org/zolan/Messenger/LauncherEntry";

    explicit ZLUnityLauncherBadge(QDBusConnection bus = QDBusConnection::sessionBus());

    void setCount(std::size_t count, bool urgent) override;

private:
    QDBusConnection m_bus;
};
