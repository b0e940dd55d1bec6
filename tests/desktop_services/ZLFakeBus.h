#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <functional>

// Fake desktop services on a bus connection and thread of their own, so the
// code under test can make blocking calls to them from the main thread.
class ZLFakeBus
{
public:
    ZLFakeBus(QDBusConnection connection, QString name)
        : m_connection(std::move(connection))
        , m_name(std::move(name))
    {
        m_thread.start();
    }
    ~ZLFakeBus()
    {
        for (const auto& service : m_services) {
            m_connection.unregisterService(service);
        }
        m_thread.quit();
        m_thread.wait();
        qDeleteAll(m_objects);
        QDBusConnection::disconnectFromBus(m_name);
    }

    // Takes `object` (no parent), serves it at `path` under `service`.
    bool serve(QObject* object, const QString& service, const QString& path)
    {
        object->moveToThread(&m_thread);
        m_objects.append(object);
        if (!m_connection.registerObject(path, object, QDBusConnection::ExportAllSlots)) {
            return false;
        }
        m_services.append(service);
        return m_connection.registerService(service);
    }

    QDBusConnection& connection() { return m_connection; }

private:
    QDBusConnection m_connection;
    QString m_name;
    QThread m_thread;
    QList<QObject*> m_objects;
    QStringList m_services;
};

// Runs the main loop until `done` holds or `millis` pass.
inline bool zlWaitFor(const std::function<bool()>& done, int millis = 3000)
{
    QDeadlineTimer deadline(millis);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}
