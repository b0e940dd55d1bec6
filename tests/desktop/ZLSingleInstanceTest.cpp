#include "ZLSingleInstance.h"

#include "app/ZLStorageTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using ZLTest::TempDir;

namespace {

// A socket path of its own for each test, in a fresh folder.
QString socketIn(const TempDir& temp)
{
    return QString::fromStdString((temp.path() / "instance").string());
}

// Waits for `count` activations (or a second); what arrived.
QStringList waitForActivations(QSignalSpy& spy, int count)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (spy.count() < count && elapsed.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QStringList urls;
    for (const auto& arguments : spy) {
        urls.append(arguments.at(0).toString());
    }
    return urls;
}

// Writes raw bytes to the instance socket, as any process of the user can.
void sendRaw(const QString& name, const QByteArray& bytes)
{
    QLocalSocket socket;
    socket.connectToServer(name);
    ASSERT_TRUE(socket.waitForConnected(1000));
    socket.write(bytes);
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
}

} // namespace

TEST(ZLSingleInstance, SecondStartHandsItsURLToTheFirst)
{
    TempDir temp;
    ZLSingleInstance first(socketIn(temp));
    ASSERT_EQ(first.start(QString()), ZLSingleInstance::Role::Primary) << first.error().toStdString();
    QSignalSpy activations(&first, &ZLSingleInstance::activationRequested);

    // The second start runs in the same thread here, so its hand-over must
    // not wait for the first to answer.
    const QString url = QStringLiteral("thchat://0123abcd/join?x=1");
    ZLSingleInstance second(first.serverName());
    EXPECT_EQ(second.start(url), ZLSingleInstance::Role::Secondary);
    ZLSingleInstance third(first.serverName());
    EXPECT_EQ(third.start(QString()), ZLSingleInstance::Role::Secondary);

    EXPECT_EQ(waitForActivations(activations, 2), (QStringList { url, QString() }));
}

// Anyone of the user can write to the socket: only the two messages with an
// acceptable URL count, and nothing else is taken as an activation.
TEST(ZLSingleInstance, IgnoresGarbage)
{
    TempDir temp;
    ZLSingleInstance first(socketIn(temp));
    ASSERT_EQ(first.start(QString()), ZLSingleInstance::Role::Primary);
    QSignalSpy activations(&first, &ZLSingleInstance::activationRequested);

    const QByteArray longURL = "thtp://" + QByteArray(3000, 'a');
    const QByteArray garbage[] = {
        "hello\n",
        "open http://example.com/\n",
        "open thtp://host/with space\n",
        "open thtp://host/\x01\n",
        "open " + longURL + "\n",
        "activate", // no newline: never complete
        QByteArray(10000, 'x'),
        "ACTIVATE\n",
        "open \n",
    };
    for (const auto& bytes : garbage) {
        sendRaw(first.serverName(), bytes);
    }
    // A real message after the garbage still arrives, and alone.
    sendRaw(first.serverName(), "open THTP://host/path\n");
    EXPECT_EQ(waitForActivations(activations, 1), QStringList { QStringLiteral("THTP://host/path") });
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
    EXPECT_EQ(activations.count(), 1);
}

// A run that crashed leaves its socket file behind with nobody accepting on
// it: the next start removes it and listens, and later starts find it.
TEST(ZLSingleInstance, StaleSocketIsReplaced)
{
    TempDir temp;
    const QString name = socketIn(temp);
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray path = name.toLocal8Bit();
        ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof(address.sun_path));
        std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    ASSERT_TRUE(ZLTest::fs::exists(temp.path() / "instance"));

    ZLSingleInstance first(name);
    ASSERT_EQ(first.start(QString()), ZLSingleInstance::Role::Primary) << first.error().toStdString();
    QSignalSpy activations(&first, &ZLSingleInstance::activationRequested);
    ZLSingleInstance second(name);
    EXPECT_EQ(second.start(QStringLiteral("thtp://h/")), ZLSingleInstance::Role::Secondary);
    EXPECT_EQ(waitForActivations(activations, 1), QStringList { QStringLiteral("thtp://h/") });
}

// The socket is the user's own, and separate for each data folder.
TEST(ZLSingleInstance, NamesArePerUserAndProfile)
{
    const QString uid = QString::number(::getuid());
    const QString plain = ZLSingleInstance::serverNameFor(QString());
    const QString profileA = ZLSingleInstance::serverNameFor(QStringLiteral("/data/a"));
    const QString profileB = ZLSingleInstance::serverNameFor(QStringLiteral("/data/b"));
    EXPECT_TRUE(plain.endsWith(QStringLiteral("zolan-messenger-") + uid)) << plain.toStdString();
    EXPECT_NE(profileA, plain);
    EXPECT_NE(profileA, profileB);
    EXPECT_EQ(profileA, ZLSingleInstance::serverNameFor(QStringLiteral("/data/a")));
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(runtime).exists()) {
        EXPECT_TRUE(plain.startsWith(runtime)) << plain.toStdString();
    }
}
