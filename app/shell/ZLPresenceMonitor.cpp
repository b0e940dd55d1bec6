/*
 * Drives the user's automatic presence from three inputs: polled idle time, the screen saver and
 * sleep. Idle polling and the screen saver meet in one method that records the idle flag, changes
 * the presence where allowed and restarts the timer at the matching rate. Sleep and wake set the
 * presence directly, but share the remembered prior status with the idle path, so a sleep that
 * begins while idle still returns to what was there before. The switch status decides whether the
 * timer may run at all.
 */
#include "ZLPresenceMonitor.h"

#include "THNodeContext.h"
#include "ZLPresenceControl.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"

ZLPresenceMonitor::ZLPresenceMonitor(ZLAppContext& app, ZLPresenceControl& presence, Sources sources)
    : m_app(app)
    , m_scheduler(app.node().scheduler())
    , m_presence(presence)
    , m_sources(sources)
    , m_events(app.notificationCenter(), "ZLController", this)
{
    m_switchObserver = app.notificationCenter().addObserver(
        std::string(ZLFriendsController::kSwitchStatusNotification), nullptr, [this](const ZLNotification& note) {
            const int* status = note.value<int>(ZLFriendsController::kStatusKey);
            if (!status) {
                return;
            }
            // Any other switch status leaves the timer as it is.
            if (*status == static_cast<int>(THSwitchStatus::Online)) {
                initIdleTimer();
            } else if (*status == static_cast<int>(THSwitchStatus::Offline)) {
                destroyIdleTimer();
            }
        });
    if (m_sources.screenSaver) {
        m_sources.screenSaver->setActiveChangedHandler([this](bool active) {
            if (active) {
                screenSaverDidStart();
            } else {
                screenSaverDidStop();
            }
        });
    }
    if (m_sources.sleep) {
        m_sources.sleep->setHandlers(
            [this](std::function<void()> ready) { goToSleep(std::move(ready)); }, [this] { wakeFromSleep(); });
    }
    // Made after the switch came up (a window opened late): measure now.
    if (m_presence.switchOnline()) {
        initIdleTimer();
    }
}

ZLPresenceMonitor::~ZLPresenceMonitor()
{
    m_app.notificationCenter().removeObserver(m_switchObserver);
    if (m_sources.screenSaver) {
        m_sources.screenSaver->setActiveChangedHandler({});
    }
    if (m_sources.sleep) {
        m_sources.sleep->setHandlers({}, {});
    }
    // The timer's callback captures this object, so it must not outlive it.
    m_scheduler.cancelTimer(m_idleTimer);
}

void ZLPresenceMonitor::initIdleTimer()
{
    m_events.methodCall("initIdleTimer");
    // Must be set before setDeviceIsIdle, whose timer restart does nothing while this is false.
    m_measuring = true;
    m_lastSeenIdle = 0;
    setDeviceIsIdle(false);
}

void ZLPresenceMonitor::destroyIdleTimer()
{
    m_events.methodCall("destroyIdleTimer");
    m_measuring = false;
    m_scheduler.cancelTimer(m_idleTimer);
    m_idleTimer = THNoTimer;
}

void ZLPresenceMonitor::idleCheck()
{
    auto reading = m_sources.idle ? m_sources.idle->idleSeconds() : std::nullopt;
    if (!reading) {
        // Unknown is no input and no idleness: the status stays.
        return;
    }
    // A reading lower than the previous one means there was input in between: 125 and then 0.4
    // ends idleness, while 125 and then 126 keeps it. Going idle needs more than 120, so exactly
    // 120 is not enough; with a check every 30 seconds it may be noticed up to about that much
    // later.
    if (m_deviceIsIdle && *reading < m_lastSeenIdle) {
        setDeviceIsIdle(false);
    } else if (!m_deviceIsIdle && *reading > kIdleSeconds) {
        setDeviceIsIdle(true);
    }
    m_lastSeenIdle = *reading;
}

void ZLPresenceMonitor::setDeviceIsIdle(bool idle)
{
    m_events.methodCall("setDeviceIsIdle:");
    // Recorded even when the presence stays as it is, for example when the user is unavailable,
    // because it also selects the polling rate.
    m_deviceIsIdle = idle;
    const ZLPresence current = m_presence.currentStatus();
    if (idle) {
        // The status is remembered only here, where it is online or away. A second idle report
        // finds the presence already idle and so cannot overwrite it with idle.
        if (current == ZLPresence::Online || current == ZLPresence::Away) {
            m_priorStatus = current;
            m_events.info("setDeviceIsIdle:", "idle, leaving {}", ZLPresenceText::text(current));
            m_presence.setAutomaticStatus(ZLPresence::Idle);
        }
    } else if (current == ZLPresence::Idle) {
        m_events.info("setDeviceIsIdle:", "back to {}", ZLPresenceText::text(m_priorStatus));
        m_presence.setAutomaticStatus(m_priorStatus);
    }
    restartIdleTimer();
}

void ZLPresenceMonitor::restartIdleTimer()
{
    // Cancelling first keeps at most one timer running, also when measuring is off and none is
    // started, as when the screen saver stops while the switch is down.
    m_scheduler.cancelTimer(m_idleTimer);
    m_idleTimer = THNoTimer;
    if (!m_measuring) {
        return;
    }
    m_idleTimer = m_scheduler.startRepeatingTimer(
        m_deviceIsIdle ? kIdleCheckMillis : kActiveCheckMillis, [this] { idleCheck(); });
}

void ZLPresenceMonitor::screenSaverDidStart()
{
    m_events.methodCall("screenSaverDidStart");
    setDeviceIsIdle(true);
}

void ZLPresenceMonitor::screenSaverDidStop()
{
    m_events.methodCall("screenSaverDidStop");
    setDeviceIsIdle(false);
}

void ZLPresenceMonitor::goToSleep(std::function<void()> ready)
{
    m_events.methodCall("goToSleep");
    // While the switch is down the presence to come back to is the one
    // kept for it; while idle, the one before the idle time.
    ZLPresence leaving = m_presence.currentStatus();
    if (leaving == ZLPresence::Offline) {
        leaving = m_presence.chosenStatus();
    }
    // Away, then idle, then sleep resolves to away here, and away is what the wake brings back.
    if (leaving == ZLPresence::Idle) {
        leaving = m_priorStatus;
    }
    // Stays false when the chosen presence is offline too, so the wake does not put such a user
    // online.
    m_restoreAfterWake = leaving != ZLPresence::Offline;
    if (m_restoreAfterWake) {
        m_priorStatus = leaving;
    }
    m_presence.setAutomaticStatus(ZLPresence::Offline);
    // "offline" is on the wire; anything the change posted runs first.
    if (ready) {
        m_scheduler.post(std::move(ready));
    }
}

void ZLPresenceMonitor::wakeFromSleep()
{
    m_events.methodCall("wakeFromSleep");
    m_presence.establishSeedConnections();
    // Time asleep is not input: idleness is measured afresh from here.
    m_deviceIsIdle = false;
    m_lastSeenIdle = 0;
    // A presence that is no longer offline at the wake is left alone. Clearing the flag first
    // makes one sleep restore at most once.
    if (m_restoreAfterWake && m_presence.currentStatus() == ZLPresence::Offline) {
        m_restoreAfterWake = false;
        m_presence.setAutomaticStatus(m_priorStatus);
    }
    // Needed because the idle flag was reset directly: a timer still at the one-second idle rate
    // goes back to 30 seconds.
    restartIdleTimer();
}
