/*
 * Asks desktop services over the session bus how long the user has been idle and returns seconds.
 * idleSeconds tries the remembered service first, then each known one in turn, and last the
 * fallback; ask does one blocking call and turns any unusable reply into no value.
 */
#include "ZLDBusIdleSource.h"

#include <QDBusMessage>
#include <QVariant>

ZLDBusIdleSource::ZLDBusIdleSource(QDBusConnection bus, ZLIdleSource* fallback)
    : m_bus(std::move(bus))
    , m_fallback(fallback)
{
}

std::optional<double> ZLDBusIdleSource::ask(Backend backend)
{
    QDBusMessage call;
    if (backend == Backend::Mutter) {
        call = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Mutter.IdleMonitor"),
            QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"), QStringLiteral("org.gnome.Mutter.IdleMonitor"),
            QStringLiteral("GetIdletime"));
    } else {
        call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
            QStringLiteral("GetSessionIdleTime"));
    }
    QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMillis);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return std::nullopt;
    }
    // Both answer milliseconds: Mutter as uint64 ("t"), the screen saver
    // as uint32 ("u"). Anything else is not an answer.
    const QVariant value = reply.arguments().front();
    bool ok = false;
    const qulonglong millis = value.toULongLong(&ok);
    // toULongLong would also convert a numeric string or a signed number, so the type is checked
    // as well.
    const auto type = value.metaType().id();
    if (!ok || (type != QMetaType::ULongLong && type != QMetaType::UInt)) {
        return std::nullopt;
    }
    // For example, 90500 milliseconds become 90.5 seconds.
    return static_cast<double>(millis) / 1000.0;
}

std::optional<double> ZLDBusIdleSource::idleSeconds()
{
    if (m_backend != Backend::Unknown) {
        if (auto seconds = ask(m_backend)) {
            return seconds;
        }
        // The loop below asks the failed service once more, so a call can make three requests and
        // block for up to 1.5 seconds before reaching the fallback.
        m_backend = Backend::Unknown;
    }
    for (Backend backend : { Backend::Mutter, Backend::FreedesktopScreenSaver }) {
        if (auto seconds = ask(backend)) {
            m_backend = backend;
            return seconds;
        }
    }
    return m_fallback ? m_fallback->idleSeconds() : std::nullopt;
}
