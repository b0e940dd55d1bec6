/*
 * Shows notifications through the desktop's notification service and reports clicks on them. post
 * sends one and keeps it in m_open under the id the server returned; actionInvoked uses that id to
 * find what was posted, and notificationClosed drops the entry. Calls that need a reply block for
 * a limited time.
 */
#include "ZLDBusUserNotifier.h"

#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QString fromUtf8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

ZLDBusUserNotifier::ZLDBusUserNotifier(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    m_bus.connect(
        kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    m_bus.connect(
        kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

// Only the signal subscriptions end here; notifications still on screen stay unless closeAll was
// called before.
ZLDBusUserNotifier::~ZLDBusUserNotifier()
{
    m_bus.disconnect(
        kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    m_bus.disconnect(
        kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

// Each original character is looked at once, so the ampersand that an escape brings in is not
// escaped again.
QString ZLDBusUserNotifier::escapeMarkup(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        if (c == u'&') {
            escaped += QStringLiteral("&amp;");
        } else if (c == u'<') {
            escaped += QStringLiteral("&lt;");
        } else if (c == u'>') {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The first valid reply is kept for the life of this object. Until there is one the answer is
// true, so the body is escaped when in doubt.
bool ZLDBusUserNotifier::serverRendersMarkup()
{
    if (!m_bodyMarkup) {
        QDBusMessage reply
            = m_bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities")),
                QDBus::Block, kCallTimeoutMillis);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            // Asked again with the next notification: the server may start late.
            return true;
        }
        m_bodyMarkup = reply.arguments().front().toStringList().contains(QStringLiteral("body-markup"));
    }
    return *m_bodyMarkup;
}

// Can block for two timeouts, 2 seconds in all, when the server does not answer. If the call fails
// the notification is dropped without a retry.
void ZLDBusUserNotifier::post(const ZLUserNotification& notification)
{
    QString body = fromUtf8(notification.body);
    if (serverRendersMarkup()) {
        body = escapeMarkup(body);
    }
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // The explicit uint and int casts fix the D-Bus types the method expects. An id of 0 asks for
    // a new notification instead of replacing one, -1 leaves the expiry to the server, and the
    // action list alternates key and label.
    call << QString::fromLatin1(kAppName) << uint(0) << QString::fromLatin1(kDesktopEntry)
         << fromUtf8(notification.title) << body << QStringList { QStringLiteral("default"), QStringLiteral("Open") }
         << hints << int(-1);
    QDBusMessage reply = m_bus.call(call, QDBus::Block, kCallTimeoutMillis);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
        return;
    }
    bool ok = false;
    const uint id = reply.arguments().front().toUInt(&ok);
    // 0 is not a valid notification id, so such a reply is not tracked.
    if (ok && id != 0) {
        m_open[id] = notification;
    }
}

void ZLDBusUserNotifier::closeAll()
{
    // The map is emptied first, so openCount is 0 at once and the NotificationClosed signals that
    // follow find nothing to erase.
    auto open = std::move(m_open);
    m_open.clear();
    for (const auto& entry : open) {
        QDBusMessage call
            = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        call << entry.first;
        // Nothing to wait for: the server answers with NotificationClosed.
        m_bus.call(call, QDBus::NoBlock);
    }
}

void ZLDBusUserNotifier::actionInvoked(uint id, const QString& action)
{
    auto found = m_open.find(id);
    // Other applications' notifications come by on the same signal.
    if (found == m_open.end() || action != QStringLiteral("default")) {
        return;
    }
    // A copy, because the handler may call closeAll, which would destroy the entry. The entry
    // itself stays until the server reports the notification closed.
    ZLUserNotification notification = found->second;
    if (m_activated) {
        m_activated(notification);
    }
}

// Ids of other applications arrive here too; erasing an unknown id does nothing.
void ZLDBusUserNotifier::notificationClosed(uint id, uint)
{
    m_open.erase(id);
}
