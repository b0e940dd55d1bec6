/*
 * Subscribes one slot to the ActiveChanged signal of several screen saver services and passes real
 * changes on to the handler. Repeats are filtered by comparing with the last known state.
 */
#include "ZLDBusScreenSaverSource.h"

namespace {

struct Sender
{
    const char* service;
    const char* path;
    const char* interface;
};

// KDE announces on both freedesktop paths.
const Sender kSenders[] = {
    { "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver" },
    { "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver" },
    { "org.freedesktop.ScreenSaver", "/ScreenSaver", "org.freedesktop.ScreenSaver" },
};

} // namespace

ZLDBusScreenSaverSource::ZLDBusScreenSaverSource(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    for (const auto& sender : kSenders) {
        // The call stands on the right of |= so that it runs for every sender, even after one has
        // succeeded.
        m_connected |= m_bus.connect(QString::fromLatin1(sender.service), QString::fromLatin1(sender.path),
            QString::fromLatin1(sender.interface), QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
    }
}

ZLDBusScreenSaverSource::~ZLDBusScreenSaverSource()
{
    for (const auto& sender : kSenders) {
        m_bus.disconnect(QString::fromLatin1(sender.service), QString::fromLatin1(sender.path),
            QString::fromLatin1(sender.interface), QStringLiteral("ActiveChanged"), this, SLOT(activeChanged(bool)));
    }
}

void ZLDBusScreenSaverSource::activeChanged(bool active)
{
    // The state starts as false, so a first false is dropped too. If true arrives on two paths,
    // the second is ignored.
    if (active == m_active) {
        return;
    }
    m_active = active;
    if (m_handler) {
        m_handler(active);
    }
}
