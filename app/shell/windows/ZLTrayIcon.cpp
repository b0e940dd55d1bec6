#include "ZLTrayIcon.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

namespace {

constexpr int kIconSize = 64;

} // namespace

ZLTrayIcon::ZLTrayIcon(QIcon applicationIcon, QObject* parent)
    : QObject(parent)
    , m_applicationIcon(std::move(applicationIcon))
{
    m_menu.addAction(tr("Show Roster"), this, &ZLTrayIcon::showRosterRequested);
    m_menu.addSeparator();
    m_menu.addAction(tr("Quit"), this, &ZLTrayIcon::quitRequested);
    m_tray.setContextMenu(&m_menu);
    m_tray.setIcon(m_applicationIcon);
    m_tray.setToolTip(QStringLiteral("Zolan Messenger"));
    connect(&m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            emit showRosterRequested();
        }
    });
}

bool ZLTrayIcon::isAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void ZLTrayIcon::show()
{
    if (isAvailable()) {
        m_tray.show();
    }
}

void ZLTrayIcon::hide()
{
    m_tray.hide();
}

void ZLTrayIcon::setUnreadCount(int count)
{
    count = std::max(count, 0);
    if (count == m_unread) {
        return;
    }
    m_unread = count;
    m_tray.setIcon(badged(m_applicationIcon, count));
    m_tray.setToolTip(count == 0 ? QStringLiteral("Zolan Messenger")
            : count == 1         ? tr("Zolan Messenger: 1 unread message")
                                 : tr("Zolan Messenger: %1 unread messages").arg(count));
}

QIcon ZLTrayIcon::badged(const QIcon& icon, int count)
{
    if (count <= 0) {
        return icon;
    }
    QPixmap pixmap = icon.pixmap(kIconSize, kIconSize);
    if (pixmap.isNull()) {
        pixmap = QPixmap(kIconSize, kIconSize);
        pixmap.fill(Qt::transparent);
    }
    const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(pixmap.height() * 3 / 8);
    painter.setFont(font);
    const int height = pixmap.height() / 2;
    const int width = std::max(height, painter.fontMetrics().horizontalAdvance(text) + height / 2);
    const QRect badge(pixmap.width() - width, 0, width, height);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xd9, 0x30, 0x25));
    painter.drawRoundedRect(badge, height / 2.0, height / 2.0);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, text);
    painter.end();
    return QIcon(pixmap);
}
