// Idle time, the screen saver, the launcher badge and notifications over a
// private session bus, against fakes that record what they were sent.

#include "ZLDBusIdleSource.h"
#include "ZLDBusScreenSaverSource.h"
#include "ZLDBusUserNotifier.h"
#include "ZLFakeBus.h"
#include "ZLUnityLauncherBadge.h"

#include <QDBusMessage>
#include <QMutex>
#include <QMutexLocker>
#include <gtest/gtest.h>

namespace {

// Each name gives a separate connection to the same session bus, so a fake is a peer of its own to
// the code under test and can be served from another thread.
QDBusConnection fakeConnection(const QString& name)
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
}

} // namespace

// The class info sets the interface under which the slot is exported; without it Qt would derive a
// name from the class and calls to the Mutter interface would not match.
class FakeMutterIdle : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Mutter.IdleMonitor")
public:
    // Set before the object is served and left alone afterwards, so the bus thread can read it
    // without a lock.
    qulonglong millis = 0;
public Q_SLOTS:
    qulonglong GetIdletime() { return millis; }
};

class FakeFreedesktopScreenSaver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    // In milliseconds here, as in the Mutter fake, but carried as a 32-bit number: the test sets
    // 4500 and expects 4.5 seconds.
    uint millis = 0;
public Q_SLOTS:
    uint GetSessionIdleTime() { return millis; }
};

// Notify and CloseNotification run in the thread of ZLFakeBus and append under the mutex; the test
// reads copies of the lists from the main thread. The capabilities do not change after
// construction and need no lock.
class FakeNotifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Keeps the arguments the tests look at; the replaced id, the icon and the timeout are
    // accepted but not recorded.
    struct Call
    {
        QString appName;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
    };
    explicit FakeNotifications(QStringList capabilities)
        : capabilities(std::move(capabilities))
    {
    }
    QList<Call> notified() const
    {
        QMutexLocker lock(&mutex);
        return notifies;
    }
    QList<uint> closedIds() const
    {
        QMutexLocker lock(&mutex);
        return closed;
    }
public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    uint Notify(const QString& appName, uint, const QString&, const QString& summary, const QString& body,
        const QStringList& actions, const QVariantMap& hints, int)
    {
        QMutexLocker lock(&mutex);
        notifies.append({ appName, summary, body, actions, hints });
        // Ids follow the order of arrival: the size after the append plus 100, so the first
        // notification gets 101 and the second 102. The tests below use these numbers directly.
        return static_cast<uint>(notifies.size()) + 100;
    }
    void CloseNotification(uint id)
    {
        QMutexLocker lock(&mutex);
        closed.append(id);
    }

private:
    QStringList capabilities;
    mutable QMutex mutex;
    QList<Call> notifies;
    QList<uint> closed;
};

// Records LauncherEntry updates heard on the bus.
class LauncherListener : public QObject
{
    Q_OBJECT
public:
    struct Update
    {
        QString uri;
        QVariantMap properties;
    };
    // Needs no lock: the listener stays in the main thread, and updates are delivered while
    // zlWaitFor runs the event loop.
    QList<Update> updates;
public Q_SLOTS:
    void update(const QString& uri, const QVariantMap& properties) { updates.append({ uri, properties }); }
};

namespace {

// One source object is used throughout, so the test also covers how it copes with services that
// come and go. The calls may block the main thread because the fakes answer from threads of their
// own.
TEST(DBusIdleSource, AsksMutterThenTheFreedesktopScreenSaverElseUnknown)
{
    ZLDBusIdleSource source;
    EXPECT_FALSE(source.idleSeconds()) << "no service: unknown";
    {
        ZLFakeBus bus(fakeConnection("fake-kde"), "fake-kde");
        auto* kde = new FakeFreedesktopScreenSaver;
        kde->millis = 4500;
        ASSERT_TRUE(bus.serve(kde, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"));
        auto seconds = source.idleSeconds();
        ASSERT_TRUE(seconds);
        EXPECT_DOUBLE_EQ(*seconds, 4.5);
        {
            // Mutter now offers 125 seconds beside the screen saver's 4.5, so the value shows
            // which of the two was asked.
            ZLFakeBus gnome(fakeConnection("fake-gnome"), "fake-gnome");
            auto* mutter = new FakeMutterIdle;
            mutter->millis = 125'000;
            ASSERT_TRUE(gnome.serve(mutter, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core"));
            // The one that answered stays first while it answers.
            EXPECT_DOUBLE_EQ(source.idleSeconds().value_or(-1), 4.5);
        }
        EXPECT_DOUBLE_EQ(source.idleSeconds().value_or(-1), 4.5);
    }
    // Both fakes are gone, so the service that answered before must not leave its last value
    // behind.
    EXPECT_FALSE(source.idleSeconds());
    ZLFakeBus gnome(fakeConnection("fake-gnome2"), "fake-gnome2");
    auto* mutter = new FakeMutterIdle;
    mutter->millis = 125'000;
    ASSERT_TRUE(gnome.serve(mutter, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core"));
    // With only Mutter on the bus the source moves over to it: 125000 ms are 125 seconds. The -1
    // makes a missing answer fail the comparison instead of dereferencing an empty optional.
    EXPECT_DOUBLE_EQ(source.idleSeconds().value_or(-1), 125.0);
}

TEST(DBusScreenSaverSource, ReportsActiveChangedOfGnomeAndFreedesktopOnce)
{
    ZLFakeBus gnome(fakeConnection("fake-ss-gnome"), "fake-ss-gnome");
    // A bare QObject is enough, since only ownership of the name matters here; the signals are
    // built by hand below.
    ASSERT_TRUE(gnome.serve(new QObject, "org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"));
    ZLFakeBus kde(fakeConnection("fake-ss-kde"), "fake-ss-kde");
    ASSERT_TRUE(kde.serve(new QObject, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"));

    ZLDBusScreenSaverSource source;
    ASSERT_TRUE(source.isConnected());
    std::vector<bool> heard;
    source.setActiveChangedHandler([&](bool active) { heard.push_back(active); });
    zlWaitFor([] { return false; }, 200); // the source learns the owners

    // Sends from the connection that owns the service name, so that a subscription bound to that
    // service accepts the signal.
    auto announce = [](ZLFakeBus& bus, const char* path, const char* interface, bool active) {
        QDBusMessage signal = QDBusMessage::createSignal(
            QString::fromLatin1(path), QString::fromLatin1(interface), QStringLiteral("ActiveChanged"));
        signal << active;
        bus.connection().send(signal);
    };
    announce(gnome, "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", true);
    ASSERT_TRUE(zlWaitFor([&] { return heard.size() == 1; }));
    // The same change announced on the second interface is not news.
    announce(kde, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", true);
    // Both signals of this fake leave over one connection and arrive in order. Once the false is
    // heard, the repeated true has been dealt with, and a second entry for it would have shown up
    // in the list.
    announce(kde, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", false);
    ASSERT_TRUE(zlWaitFor([&] { return heard.size() == 2; }));
    // Leaves time for a surplus report to arrive before the exact list is compared.
    zlWaitFor([] { return false; }, 100);
    EXPECT_EQ(heard, (std::vector<bool> { true, false }));
}

TEST(UnityLauncherBadge, SendsCountVisibilityAndUrgency)
{
    LauncherListener listener;
    QDBusConnection listening = fakeConnection("launcher-listener");
    // Empty service and path match any sender and any object, so the listener depends only on the
    // interface and the signal name.
    ASSERT_TRUE(listening.connect(QString(), QString(), "com.canonical.Unity.LauncherEntry", "Update", &listener,
        SLOT(update(QString, QVariantMap))));
    ZLUnityLauncherBadge badge;
    badge.setCount(3, false);
    badge.setCount(5, true);
    // Urgency is asked for together with a count of zero: the last row expects the badge hidden
    // and the urgency dropped.
    badge.setCount(0, true);
    ASSERT_TRUE(zlWaitFor([&] { return listener.updates.size() == 3; }));
    struct Row
    {
        qint64 count;
        bool visible;
        bool urgent;
    };
    const Row rows[] = { { 3, true, false }, { 5, true, true }, { 0, false, false } };
    for (int i = 0; i < 3; ++i) {
        const auto& update = listener.updates[i];
        EXPECT_EQ(update.uri, QStringLiteral("application://org.zolan.Messenger.desktop"));
        const QVariant count = update.properties.value("count");
        // The type is checked apart from the value, because toLongLong() would also accept a
        // 32-bit number.
        EXPECT_EQ(count.metaType().id(), QMetaType::LongLong) << "count travels as int64";
        EXPECT_EQ(count.toLongLong(), rows[i].count);
        EXPECT_EQ(update.properties.value("count-visible").toBool(), rows[i].visible);
        EXPECT_EQ(update.properties.value("urgent").toBool(), rows[i].urgent);
    }
    QDBusConnection::disconnectFromBus("launcher-listener");
}

// Follows two notifications through posting, activation and closing. The fake numbers them 101 and
// 102, and the signals sent back must use those ids to be matched to what was posted.
TEST(DBusUserNotifier, PostsWithTheDefaultActionAndReportsItsActivation)
{
    ZLFakeBus bus(fakeConnection("fake-notifications"), "fake-notifications");
    // Offering body-markup is what makes the notifier escape the body; the test after this one
    // leaves it out.
    auto* server = new FakeNotifications({ "body", "body-markup", "actions" });
    ASSERT_TRUE(bus.serve(server, "org.freedesktop.Notifications", "/org/freedesktop/Notifications"));

    ZLDBusUserNotifier notifier;
    std::vector<ZLUserNotification> activated;
    notifier.setActivationHandler([&](const ZLUserNotification& n) { activated.push_back(n); });
    notifier.post({ "Friend Request", "<b>Eve</b> & co would like to be your friend.", { { "friendRequest", "p1" } } });
    notifier.post({ "Message from Bob", "hi", { { "chatIdentifier", "c1" } } });
    // Read without waiting, so both calls must have reached the server by the time post() returns.
    auto notified = server->notified();
    ASSERT_EQ(notified.size(), 2);
    EXPECT_EQ(notified[0].appName, QStringLiteral("Zolan Messenger"));
    EXPECT_EQ(notified[0].summary, QStringLiteral("Friend Request"));
    EXPECT_EQ(notified[0].body, QStringLiteral("&lt;b&gt;Eve&lt;/b&gt; &amp; co would like to be your friend."));
    EXPECT_TRUE(notified[0].actions.contains("default"));
    EXPECT_EQ(notified[0].hints.value("desktop-entry").toString(), QStringLiteral("org.zolan.Messenger"));
    zlWaitFor([] { return false; }, 200);

    // Both signals carry the id first; the second argument is the action's key for ActionInvoked
    // and a numeric reason for NotificationClosed.
    auto signal = [&](const char* name, uint id, QVariant second) {
        QDBusMessage message = QDBusMessage::createSignal(
            "/org/freedesktop/Notifications", "org.freedesktop.Notifications", QString::fromLatin1(name));
        message << id << second;
        bus.connection().send(message);
    };
    // Another application's notification, another action, then ours.
    signal("ActionInvoked", 999, QStringLiteral("default"));
    signal("ActionInvoked", 101, QStringLiteral("reply"));
    signal("ActionInvoked", 101, QStringLiteral("default"));
    ASSERT_TRUE(zlWaitFor([&] { return !activated.empty(); }));
    zlWaitFor([] { return false; }, 100);
    ASSERT_EQ(activated.size(), 1u);
    EXPECT_EQ(activated[0].userInfo.at("friendRequest"), "p1");

    // One closed by the user is not closed again.
    signal("NotificationClosed", 101, QVariant::fromValue(2u));
    ASSERT_TRUE(zlWaitFor([&] { return notifier.openCount() == 1; }));
    notifier.closeAll();
    ASSERT_TRUE(zlWaitFor([&] { return server->closedIds().size() == 1; }));
    // With 101 already closed, closeAll() has only 102 left to ask for.
    EXPECT_EQ(server->closedIds().front(), 102u);
    EXPECT_EQ(notifier.openCount(), 0u);
}

// Without body-markup the server would show entities literally, so the characters that were
// escaped in the test above must arrive unchanged.
TEST(DBusUserNotifier, PlainTextServersGetTheTextAsItIs)
{
    ZLFakeBus bus(fakeConnection("fake-plain-notifications"), "fake-plain-notifications");
    auto* server = new FakeNotifications({ "body", "actions" });
    ASSERT_TRUE(bus.serve(server, "org.freedesktop.Notifications", "/org/freedesktop/Notifications"));
    ZLDBusUserNotifier notifier;
    notifier.post({ "Message from Bob", "a < b & c", {} });
    ASSERT_EQ(server->notified().size(), 1);
    EXPECT_EQ(server->notified()[0].body, QStringLiteral("a < b & c"));
}

// ZLFakeBus gives up its service names when it is destroyed, so no earlier fake answers here. A
// post that gets no id must not be counted as open, and closeAll() must cope with having nothing
// to close.
TEST(DBusUserNotifier, NoServerChangesNothing)
{
    ZLDBusUserNotifier notifier;
    notifier.post({ "Friend Request", "x", { { "friendRequest", "p" } } });
    EXPECT_EQ(notifier.openCount(), 0u);
    notifier.closeAll();
}

} // namespace

#include "ZLSessionServicesTest.moc"
