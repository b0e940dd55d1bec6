/*
 * Broadcasts a count and an urgency flag as a D-Bus signal. Each call sends the complete state, so
 * nothing is remembered between calls.
 */
#include "ZLUnityLauncherBadge.h"

#include <QDBusMessage>
#include <QVariantMap>

ZLUnityLauncherBadge::ZLUnityLauncherBadge(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

void ZLUnityLauncherBadge::setCount(std::size_t count, bool urgent)
{
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kObjectPath),
        QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    // A qint64 travels as D-Bus type x, a signed 64-bit integer, whatever the width of size_t.
    properties.insert(QStringLiteral("count"), QVariant::fromValue(static_cast<qint64>(count)));
    properties.insert(QStringLiteral("count-visible"), count > 0);
    // Urgency only while something waits: zero clears it.
    properties.insert(QStringLiteral("urgent"), urgent && count > 0);
    signal << QString::fromLatin1(kAppUri) << properties;
    m_bus.send(signal);
}
