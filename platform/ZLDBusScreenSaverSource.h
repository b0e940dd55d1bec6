#pragma once

#include "shell/ZLScreenSaverSource.h"

#include <QDBusConnection>
#include <QObject>

// The screen saver's ActiveChanged signal of GNOME (org.gnome.ScreenSaver)
// or the freedesktop interface (KDE and others). A desktop may announce one
// change on several of them: only changes are reported.
class ZLDBusScreenSaverSource : public QObject, public ZLScreenSaverSource
{
    Q_OBJECT
public:
    explicit ZLDBusScreenSaverSource(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~ZLDBusScreenSaverSource() override;

    void setActiveChangedHandler(Handler handler) override { m_handler = std::move(handler); }
    // Whether any of the signals could be subscribed.
    bool isConnected() const { return m_connected; }

private Q_SLOTS:
    void activeChanged(bool active);

private:
    QDBusConnection m_bus;
    Handler m_handler;
    bool m_active = false;
    bool m_connected = false;
};
