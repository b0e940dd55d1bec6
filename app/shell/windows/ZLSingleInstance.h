#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// One running application per user session (and data folder). The first
// start listens on a local socket in the user's runtime folder; a later
// start connects, hands over the URL it was given (or nothing), and exits,
// and the first one is asked to come to the front.
//
// A message is one line: "activate" or "open <URL>". Any process of the
// user can connect, so anything else, an unacceptable URL, or a line longer
// than a URL can be is dropped with the connection.
class ZLSingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Role
    {
        // This process listens: it is the running application.
        Primary,
        // Another process listens and was given the message: exit.
        Secondary,
        // Neither: `error()` says why.
        Failed,
    };

    // A connection that does not finish its line within this is dropped.
    static constexpr int kReadTimeoutMillis = 2000;
    // How long a start waits for the running application to take its line.
    static constexpr int kHandOverTimeoutMillis = 1000;

    explicit ZLSingleInstance(QString serverName, QObject* parent = nullptr);
    ~ZLSingleInstance() override;

    // The socket of this user (and of the data folder `profileKey`, when
    // not empty): a path in $XDG_RUNTIME_DIR when it is set, else Qt's
    // default place for the name. Includes the uid either way.
    static QString serverNameFor(const QString& profileKey);

    // Connects to a running application and hands `url` over; without one,
    // listens. A socket left behind by a crashed run (nothing accepts on
    // it) is removed first.
    Role start(const QString& url);
    const QString& error() const { return m_error; }
    const QString& serverName() const { return m_serverName; }

    // Sends one message to the application listening on `serverName`.
    static bool handOver(const QString& serverName, const QString& url);

signals:
    // Another start asked this one to come to the front, with a URL to open
    // (empty when none was given).
    void activationRequested(const QString& url);

private:
    void accept();
    void readFrom(QLocalSocket* socket);
    bool listen();

    QString m_serverName;
    QString m_error;
    QLocalServer* m_server = nullptr;
};
