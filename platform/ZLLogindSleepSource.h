#pragma once

#include "shell/ZLSleepSource.h"

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <cstdint>

// Sleep and wake from logind on the system bus. While handlers are set it
// holds a "delay" sleep inhibitor, so logind waits (up to its
// InhibitDelayMaxSec) before sleeping until the application is ready: the
// inhibitor is released by the `ready` of PrepareForSleep(true) and taken
// again at the wake. Without logind nothing is reported.
class ZLLogindSleepSource : public QObject, public ZLSleepSource
{
    Q_OBJECT
public:
    static constexpr int kCallTimeoutMillis = 1000;

    explicit ZLLogindSleepSource(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
    ~ZLLogindSleepSource() override;

    void setHandlers(SleepHandler aboutToSleep, WakeHandler woke) override;
    bool holdsInhibitor() const { return m_inhibitor.isValid(); }

private Q_SLOTS:
    void prepareForSleep(bool sleeping);

private:
    void takeInhibitor();
    void releaseInhibitor();

    QDBusConnection m_bus;
    SleepHandler m_aboutToSleep;
    WakeHandler m_woke;
    QDBusUnixFileDescriptor m_inhibitor;
    bool m_subscribed = false;
    // A `ready` from an earlier sleep must not release a later inhibitor.
    std::uint64_t m_sleepNumber = 0;
};
