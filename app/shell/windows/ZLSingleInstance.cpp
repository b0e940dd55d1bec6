/*
 * Decides whether this process becomes the listening instance or passes its request to one that
 * already listens. The starting side uses blocking socket calls, so it needs no running event
 * loop; the listening side works through signals and does. On that side accept() takes each
 * connection, readFrom() waits for one full line, and a valid one ends in activationRequested.
 */
#include "ZLSingleInstance.h"

#include "ZLHandoverURL.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <unistd.h>

namespace {

const QByteArray kActivate = "activate";
const QByteArray kOpenPrefix = "open ";
// "open " + the longest URL + the newline.
const qint64 kMaxLine = 5 + static_cast<qint64>(ZLHandoverURL::kMaxLength) + 1;

} // namespace

ZLSingleInstance::ZLSingleInstance(QString serverName, QObject* parent)
    : QObject(parent)
    , m_serverName(std::move(serverName))
{
}

ZLSingleInstance::~ZLSingleInstance()
{
    if (m_server) {
        // Closing removes the socket file, so the next start listens at once.
        m_server->close();
    }
}

// Builds "zolan-messenger-1000" for uid 1000. A profile key adds a dash and the first 16 hex
// digits of its SHA-256, which keeps the name short and free of path characters whatever the key
// holds.
QString ZLSingleInstance::serverNameFor(const QString& profileKey)
{
    QString name = QStringLiteral("zolan-messenger-%1").arg(::getuid());
    if (!profileKey.isEmpty()) {
        const QByteArray digest = QCryptographicHash::hash(profileKey.toUtf8(), QCryptographicHash::Sha256);
        name += QLatin1Char('-') + QString::fromLatin1(digest.toHex().left(16));
    }
    // Qt puts a bare name in the temporary folder, which other users share;
    // the runtime folder is the user's alone.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists()) {
        return QDir(runtime).filePath(name);
    }
    return name;
}

// The order matters: the socket file may be removed only after a connection has failed, or a
// running instance would lose its socket.
ZLSingleInstance::Role ZLSingleInstance::start(const QString& url)
{
    m_error.clear();
    if (handOver(m_serverName, url)) {
        return Role::Secondary;
    }
    // Nothing accepted: no socket, or one left by a run that crashed.
    QLocalServer::removeServer(m_serverName);
    if (listen()) {
        return Role::Primary;
    }
    // Another start may have won the race to listen.
    if (handOver(m_serverName, url)) {
        return Role::Secondary;
    }
    return Role::Failed;
}

bool ZLSingleInstance::listen()
{
    auto server = new QLocalServer(this);
    // Has to be set before listen(), which creates the socket with these permissions.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_serverName)) {
        m_error = QStringLiteral("cannot listen on %1: %2").arg(m_serverName, server->errorString());
        delete server;
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &ZLSingleInstance::accept);
    return true;
}

// Returns true once the line has been written; the receiver sends no reply, so this does not tell
// whether the message was accepted.
bool ZLSingleInstance::handOver(const QString& serverName, const QString& url)
{
    QLocalSocket socket;
    socket.connectToServer(serverName, QIODevice::WriteOnly);
    if (!socket.waitForConnected(kHandOverTimeoutMillis)) {
        return false;
    }
    const QByteArray line = (url.isEmpty() ? kActivate : kOpenPrefix + url.toUtf8()) + '\n';
    socket.write(line);
    // The wait also returns false when nothing is left to write, so an empty buffer counts as
    // success.
    bool written = socket.waitForBytesWritten(kHandOverTimeoutMillis) || socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    // The disconnect may already have finished, and waiting on an unconnected socket is not valid.
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(kHandOverTimeoutMillis);
    }
    return written;
}

void ZLSingleInstance::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // A client that never finishes its line does not hold the socket.
        QTimer::singleShot(kReadTimeoutMillis, socket, [socket] { socket->abort(); });
        // Data that came before readyRead was connected would not raise the signal again by
        // itself.
        if (socket->bytesAvailable() > 0) {
            readFrom(socket);
        }
    }
}

void ZLSingleInstance::readFrom(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        // Without a newline the line may still be arriving, so the next readyRead tries again; at
        // the size limit it can no longer become valid.
        if (socket->bytesAvailable() >= kMaxLine) {
            qWarning("zolan: an over-long message on the instance socket was dropped");
            socket->abort();
        }
        return;
    }
    QByteArray line = socket->readLine(kMaxLine + 1);
    // One message per connection: whatever else comes is not read.
    socket->disconnect(this);
    socket->disconnectFromServer();
    // A line cut off by the read limit has no newline at its end.
    if (!line.endsWith('\n')) {
        qWarning("zolan: an over-long message on the instance socket was dropped");
        return;
    }
    line.chop(1);
    if (line == kActivate) {
        emit activationRequested(QString());
        return;
    }
    if (line.startsWith(kOpenPrefix)) {
        // Skips the five characters of "open ", so the URL alone is checked.
        const QByteArray url = line.mid(kOpenPrefix.size());
        if (ZLHandoverURL::isAcceptable(std::string_view(url.constData(), static_cast<std::size_t>(url.size())))) {
            emit activationRequested(QString::fromLatin1(url));
            return;
        }
    }
    qWarning("zolan: a message on the instance socket that is not ours was dropped");
}
