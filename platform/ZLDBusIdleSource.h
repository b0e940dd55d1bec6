#pragma once

#include "shell/ZLIdleSource.h"

#include <QDBusConnection>
#include <QString>

// Idle time from the desktop over the session bus: GNOME's Mutter idle
// monitor, else the freedesktop screen saver's session idle time (KDE),
// else the fallback given (the X server's count), else unknown (never
// idle). The service that answered is asked first next
// time; when it stops answering, all are tried again.
class ZLDBusIdleSource : public ZLIdleSource
{
public:
    // A reply later than this counts as no answer: the loop must not stall.
    static constexpr int kCallTimeoutMillis = 500;

    explicit ZLDBusIdleSource(QDBusConnection bus = QDBusConnection::sessionBus(), ZLIdleSource* fallback = nullptr);

    std::optional<double> idleSeconds() override;

private:
    enum class Backend
    {
        Unknown,
        Mutter,
        FreedesktopScreenSaver,
    };
    std::optional<double> ask(Backend backend);

    QDBusConnection m_bus;
    ZLIdleSource* m_fallback;
    Backend m_backend = Backend::Unknown;
};
