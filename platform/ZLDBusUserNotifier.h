#pragma once

#include "shell/ZLUserNotifier.h"

#include <QDBusConnection>
#include <QObject>
#include <cstdint>
#include <map>
#include <optional>

// User notifications through org.freedesktop.Notifications: each carries the
// "default" action (a click on it), which is reported with the notification
// as posted. The body is plain text from peers: where the server renders
// markup ("body-markup"), & < > are escaped so it shows as sent.
class ZLDBusUserNotifier : public QObject, public ZLUserNotifier
{
    Q_OBJECT
public:
    static constexpr const char* kAppName = "Zolan Messenger";
    static constexpr const char* kDesktopEntry = "org.zolan.Messenger";
    static constexpr int kCallTimeoutMillis = 1000;

    explicit ZLDBusUserNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~ZLDBusUserNotifier() override;

    void post(const ZLUserNotification& notification) override;
    void closeAll() override;
    void setActivationHandler(ActivationHandler handler) override { m_activated = std::move(handler); }

    // Notifications shown and not yet closed.
    std::size_t openCount() const { return m_open.size(); }
    static QString escapeMarkup(const QString& text);

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    bool serverRendersMarkup();

    QDBusConnection m_bus;
    ActivationHandler m_activated;
    std::map<uint, ZLUserNotification> m_open;
    std::optional<bool> m_bodyMarkup;
};
