// Sleep and wake from a fake logind on a private system bus: the delay
// inhibitor is held until the application said it is ready ("offline" went
// out), and taken again at the wake.

#include "ZLLogindSleepSource.h"

#include "ZLFakeBus.h"

#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

// Stands in for logind's manager object. ZLFakeBus moves it to its own thread, where Inhibit runs,
// while the test asks its questions from the main thread; the mutex guards what both sides touch.
// Each inhibitor is a pipe whose read end stays here, so closing of the other end can be observed.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    // Runs after ZLFakeBus has stopped the thread, so no Inhibit call can be under way and no lock
    // is taken.
    ~FakeLogind() override
    {
        for (int fd : readEnds) {
            ::close(fd);
        }
    }
    // Whether the holder of the inhibitor taken `index`-th closed it.
    bool released(int index)
    {
        int fd = -1;
        {
            QMutexLocker lock(&mutex);
            // An inhibitor that was not taken yet counts as not released, so callers may ask
            // before Inhibit has run.
            if (index >= readEnds.size()) {
                return false;
            }
            // The descriptor stays valid after the lock is dropped, because read ends are closed
            // only in the destructor.
            fd = readEnds[index];
        }
        // Nothing is written to the pipe, so an event here means that the last copy of the write
        // end was closed. The timeout of 0 makes this a glance at the current state; callers that
        // expect a change poll it through zlWaitFor.
        pollfd entry { fd, POLLIN, 0 };
        return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLIN));
    }
    QStringList lastArguments() const
    {
        QMutexLocker lock(&mutex);
        return arguments;
    }
    int taken() const
    {
        QMutexLocker lock(&mutex);
        return static_cast<int>(readEnds.size());
    }
public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode)
    {
        int ends[2];
        // On failure an invalid descriptor goes back and nothing is recorded, so taken() does not
        // count the attempt.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return {};
        }
        // The constructor duplicates the descriptor, so the original is closed at once. Left open,
        // it would keep the pipe alive and released() would stay false after the client let go.
        QDBusUnixFileDescriptor handed(ends[1]); // a copy travels
        ::close(ends[1]);
        QMutexLocker lock(&mutex);
        // The position in this list is the index that released() takes: 0 for the first inhibitor,
        // 1 for the one taken after the wake.
        readEnds.append(ends[0]);
        arguments = { what, who, why, mode };
        return handed;
    }

private:
    mutable QMutex mutex;
    QList<int> readEnds;
    QStringList arguments;
};

namespace {

// A dbus-daemon of type "system" in a temporary folder, its address in
// DBUS_SYSTEM_BUS_ADDRESS for this process.
class PrivateSystemBus
{
public:
    // Leaves the address empty if the daemon prints nothing within five seconds; the tests assert
    // on that before they connect.
    PrivateSystemBus()
    {
        const QString config = m_dir.filePath("system.conf");
        QFile file(config);
        file.open(QIODevice::WriteOnly);
        // With unix:dir the daemon picks the socket name itself, so the address is known only from
        // the line it prints. The policy lets any user own any name, which the fake needs to claim
        // org.freedesktop.login1.
        file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
)")
                       .arg(m_dir.path())
                       .toUtf8());
        // Closing flushes the text to disk before the daemon reads it.
        file.close();
        // Without forking, the daemon stays the direct child of QProcess, so terminate() in the
        // destructor reaches it.
        m_daemon.start("dbus-daemon", { "--config-file=" + config, "--nofork", "--print-address=1" });
        if (m_daemon.waitForReadyRead(5000)) {
            address = QString::fromUtf8(m_daemon.readLine()).trimmed();
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
        }
    }
    ~PrivateSystemBus()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(3000);
    }
    QString address;

private:
    // Declared before the process so that it is destroyed after it: the folder with the socket
    // goes away last.
    QTemporaryDir m_dir;
    QProcess m_daemon;
};

// Sends over the connection that owns the logind name, so the signal's sender is the owner of
// org.freedesktop.login1.
void prepareForSleep(ZLFakeBus& bus, bool sleeping)
{
    QDBusMessage signal = QDBusMessage::createSignal(
        "/org/freedesktop/login1", "org.freedesktop.login1.Manager", QStringLiteral("PrepareForSleep"));
    signal << sleeping;
    bus.connection().send(signal);
}

TEST(LogindSleepSource, InhibitorHeldUntilOfflineWentOutAndTakenAgainAfterWake)
{
    PrivateSystemBus system;
    ASSERT_FALSE(system.address.isEmpty()) << "dbus-daemon did not start";
    ZLFakeBus bus(QDBusConnection::connectToBus(system.address, "fake-logind"), "fake-logind");
    // The bus deletes the object once serve() has taken it, so the pointer is good for as long as
    // the bus lives.
    auto* logind = new FakeLogind;
    ASSERT_TRUE(bus.serve(logind, "org.freedesktop.login1", "/org/freedesktop/login1"));

    {
        // Through DBUS_SYSTEM_BUS_ADDRESS, as the default system bus would.
        QDBusConnection client = QDBusConnection::connectToBus(QDBusConnection::SystemBus, "sleep-client");
        ASSERT_TRUE(client.isConnected());
        ZLLogindSleepSource source(client);
        std::function<void()> ready;
        bool offlineSent = false;
        bool releasedBeforeOffline = false;
        int wakes = 0;
        // The sleep handler only stores the callback, which leaves the sleep pending until the
        // test calls it. It also notes whether the first inhibitor was already gone at that
        // moment.
        source.setHandlers(
            [&](std::function<void()> r) {
                ready = std::move(r);
                releasedBeforeOffline = logind->released(0);
            },
            [&] { ++wakes; });
        ASSERT_EQ(logind->taken(), 1);
        EXPECT_EQ(logind->lastArguments(),
            (QStringList { "sleep", "Zolan Messenger", "Telling friends you are offline", "delay" }));
        EXPECT_TRUE(source.holdsInhibitor());
        // A condition that never holds turns zlWaitFor into a plain run of the event loop for the
        // given time.
        zlWaitFor([] { return false; }, 200); // the source learns logind's owner

        prepareForSleep(bus, true);
        ASSERT_TRUE(zlWaitFor([&] { return bool(ready); }));
        EXPECT_FALSE(releasedBeforeOffline);
        // The presence change takes its time: the inhibitor stays meanwhile.
        zlWaitFor([] { return false; }, 200);
        EXPECT_FALSE(logind->released(0));
        offlineSent = true;
        ready();
        EXPECT_TRUE(offlineSent);
        EXPECT_TRUE(zlWaitFor([&] { return logind->released(0); }));
        EXPECT_FALSE(source.holdsInhibitor());

        prepareForSleep(bus, false);
        ASSERT_TRUE(zlWaitFor([&] { return wakes == 1; }));
        // The second inhibitor is expected to be there as soon as the wake has been reported,
        // without a further wait.
        EXPECT_EQ(logind->taken(), 2);
        EXPECT_TRUE(source.holdsInhibitor());
        // A late `ready` of the finished sleep keeps the new inhibitor.
        ready();
        zlWaitFor([] { return false; }, 100);
        // Index 1 is the inhibitor taken at the wake; index 0 was already released by the first
        // call.
        EXPECT_FALSE(logind->released(1));
    }
    // The inner block has ended the source by now, so nothing uses the connection when its name is
    // dropped.
    QDBusConnection::disconnectFromBus("sleep-client");
}

// The bus runs but nobody owns the logind name, so the request for an inhibitor finds no one to
// answer it. Setting the handlers must still return, with nothing held.
TEST(LogindSleepSource, WithoutLogindNothingIsHeld)
{
    PrivateSystemBus system;
    ASSERT_FALSE(system.address.isEmpty());
    QDBusConnection client = QDBusConnection::connectToBus(system.address, "lonely-client");
    {
        ZLLogindSleepSource source(client);
        source.setHandlers([](std::function<void()> ready) { ready(); }, [] {});
        EXPECT_FALSE(source.holdsInhibitor());
    }
    QDBusConnection::disconnectFromBus("lonely-client");
}

} // namespace

#include "ZLLogindSleepSourceTest.moc"
