#pragma once

#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

// The icon in the desktop's tray (where there is one), with a menu to show
// the roster or quit, and the number of unread messages in its tooltip and
// on its picture.
class ZLTrayIcon : public QObject
{
    Q_OBJECT

public:
    explicit ZLTrayIcon(QIcon applicationIcon, QObject* parent = nullptr);

    // Whether the session has a tray: without one, closing the roster quits.
    static bool isAvailable();

    // Shows the icon when the session has a tray.
    void show();
    void hide();

    // 0 hides the count.
    void setUnreadCount(int count);
    int unreadCount() const { return m_unread; }

    QString toolTip() const { return m_tray.toolTip(); }
    QIcon icon() const { return m_tray.icon(); }
    QMenu& menu() { return m_menu; }

    // The picture with `count` drawn on it (above 99: "99+").
    static QIcon badged(const QIcon& icon, int count);

signals:
    void showRosterRequested();
    void quitRequested();

private:
    QIcon m_applicationIcon;
    QMenu m_menu;
    QSystemTrayIcon m_tray;
    int m_unread = 0;
};
