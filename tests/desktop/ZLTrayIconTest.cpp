/*
 * Checks the tray icon against the built-in application picture: how the unread count changes the
 * tooltip and the drawn icon, and which signals the menu entries emit. Icons are compared as
 * rendered pixels, so the tests need a running GUI application but no visible tray.
 */
#include "ZLTrayIcon.h"

#include "ZLApplicationIcon.h"

#include <QAction>
#include <QImage>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// QIcon has no comparison of its own, so two icons are compared through their pixels at one fixed
// size.
QImage imageOf(const QIcon& icon)
{
    return icon.pixmap(64, 64).toImage();
}

} // namespace

TEST(ZLTrayIcon, UnreadCountInTooltipAndPicture)
{
    ZLTrayIcon tray(ZLApplicationIcon::builtIn());
    const QImage plain = imageOf(tray.icon());
    ASSERT_FALSE(plain.isNull());
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Zolan Messenger"));

    const std::pair<int, const char*> cases[] = {
        { 1, "Zolan Messenger: 1 unread message" },
        { 3, "Zolan Messenger: 3 unread messages" },
        { 250, "Zolan Messenger: 250 unread messages" },
    };
    // Holds the picture of the count before, so that 1, 3 and 250 must each look different from
    // their predecessor as well as from the plain icon.
    QImage previous = plain;
    for (const auto& [count, toolTip] : cases) {
        tray.setUnreadCount(count);
        EXPECT_EQ(tray.unreadCount(), count);
        EXPECT_EQ(tray.toolTip().toStdString(), toolTip);
        const QImage badged = imageOf(tray.icon());
        EXPECT_NE(badged, plain) << count;
        EXPECT_NE(badged, previous) << count;
        previous = badged;
    }
    tray.setUnreadCount(0);
    EXPECT_EQ(tray.toolTip(), QStringLiteral("Zolan Messenger"));
    EXPECT_EQ(imageOf(tray.icon()), plain);
    // A negative count is stored as 0.
    tray.setUnreadCount(-4);
    EXPECT_EQ(tray.unreadCount(), 0);
}

TEST(ZLTrayIcon, MenuShowsRosterAndQuits)
{
    ZLTrayIcon tray(ZLApplicationIcon::builtIn());
    QSignalSpy show(&tray, &ZLTrayIcon::showRosterRequested);
    QSignalSpy quit(&tray, &ZLTrayIcon::quitRequested);
    QStringList labels;
    for (QAction* action : tray.menu().actions()) {
        if (!action->isSeparator()) {
            labels.append(action->text());
        }
    }
    ASSERT_EQ(labels, (QStringList { QStringLiteral("Show Roster"), QStringLiteral("Quit") }));
    // The action list also holds any separators, so the entries are reached as first and last
    // rather than by their index in the labels.
    tray.menu().actions().first()->trigger();
    EXPECT_EQ(show.count(), 1);
    EXPECT_EQ(quit.count(), 0);
    tray.menu().actions().last()->trigger();
    EXPECT_EQ(quit.count(), 1);
}
