#pragma once

#include "ZLIdleSource.h"
#include "ZLScreenSaverSource.h"
#include "ZLSleepSource.h"
#include "events/ZLEventSource.h"
#include "friends/ZLPresence.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <functional>

class ZLAppContext;
class ZLPresenceControl;

// Changes the user's presence with what the desktop reports: idle after
// kIdleSeconds without input or while the screen saver runs (from online or
// away only; unavailable and offline are the user's own and stay), back to
// the status before on input; offline before the machine sleeps (the sleep
// waits until it went out) and back after the wake.
//
// Idle time is measured only while the switch is online (it hears the
// friends directory's switch status): every kActiveCheckMillis, and every
// kIdleCheckMillis while idle so that coming back shows at once.
//
// Loop thread only. The sources and the presence control must outlive it.
class ZLPresenceMonitor
{
public:
    static constexpr double kIdleSeconds = 120;
    static constexpr std::int64_t kActiveCheckMillis = 30 * 1000;
    static constexpr std::int64_t kIdleCheckMillis = 1000;

    // Any source may be null: that kind of report never comes (a node with
    // nobody at it never becomes idle).
    struct Sources
    {
        ZLIdleSource* idle = nullptr;
        ZLScreenSaverSource* screenSaver = nullptr;
        ZLSleepSource* sleep = nullptr;
    };

    ZLPresenceMonitor(ZLAppContext& app, ZLPresenceControl& presence, Sources sources);
    ~ZLPresenceMonitor();

    ZLPresenceMonitor(const ZLPresenceMonitor&) = delete;
    ZLPresenceMonitor& operator=(const ZLPresenceMonitor&) = delete;

    // The switch went online / offline.
    void initIdleTimer();
    void destroyIdleTimer();
    void idleCheck();
    void setDeviceIsIdle(bool idle);
    void screenSaverDidStart();
    void screenSaverDidStop();
    // `ready` runs once "offline" went out.
    void goToSleep(std::function<void()> ready);
    void wakeFromSleep();

    bool deviceIsIdle() const { return m_deviceIsIdle; }
    ZLPresence priorStatus() const { return m_priorStatus; }
    bool idleTimerRunning() const { return m_idleTimer != THNoTimer; }

private:
    void restartIdleTimer();

    ZLAppContext& m_app;
    THScheduler& m_scheduler;
    ZLPresenceControl& m_presence;
    Sources m_sources;
    ZLEventSource m_events;
    std::uint64_t m_switchObserver = 0;
    THTimerId m_idleTimer = THNoTimer;
    bool m_measuring = false;
    bool m_deviceIsIdle = false;
    double m_lastSeenIdle = 0;
    ZLPresence m_priorStatus = ZLPresence::Online;
    // Whether the last sleep took a presence other than offline away, to
    // bring back at the wake.
    bool m_restoreAfterWake = false;
};
