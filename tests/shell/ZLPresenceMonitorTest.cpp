// The presence state machine on the simulator's clock, driven by fake idle,
// screen saver and sleep sources and a fake application controller.

#include "shell/ZLPresenceMonitor.h"

#include "THNodeContext.h"
#include "events/ZLAppContext.h"
#include "friends/ZLFriendsController.h"
#include "shell/ZLPresenceControl.h"
#include "sim/THSimSeeds.h"
#include "sim/THSimulator.h"

#include <gtest/gtest.h>
#include <variant>

namespace {

using P = ZLPresence;

// The controller's rules: the user's choice is kept while the switch is
// down and shown when it comes up; automatic changes leave the choice.
class FakeControl : public ZLPresenceControl
{
public:
    ZLPresence currentStatus() const override { return current; }
    ZLPresence chosenStatus() const override { return chosen; }
    bool switchOnline() const override { return online; }
    void setAutomaticStatus(ZLPresence status) override
    {
        // Offline always passes, while any other status is dropped when the switch is down.
        // Nothing is queued for later.
        if (status == P::Offline || online) {
            set(status);
        }
    }
    void establishSeedConnections() override { ++seedConnections; }

    void choose(ZLPresence status)
    {
        chosen = status;
        set(online ? status : P::Offline);
    }
    void set(ZLPresence status)
    {
        // Setting the same status again is not recorded, so the history never holds two equal
        // neighbours and the expected lists need no repeats.
        if (status != current) {
            current = status;
            sent.push_back(status);
        }
    }

    // Starts offline although the choice is Online, so switching on for the first time records an
    // Online.
    ZLPresence current = P::Offline;
    ZLPresence chosen = P::Online;
    bool online = false;
    int seedConnections = 0;
    std::vector<ZLPresence> sent;
};

class FakeIdle : public ZLIdleSource
{
public:
    // Counts the start as input, so idle time begins at zero when the world is built.
    explicit FakeIdle(THSimulator& sim)
        : sim(sim)
        , lastInput(sim.nowMillis())
    {
    }
    std::optional<double> idleSeconds() override
    {
        // Counted before the unknown case returns, so the tests can measure how often the monitor
        // asks whatever the answer is.
        ++asked;
        if (unknown) {
            return std::nullopt;
        }
        return static_cast<double>(sim.nowMillis() - lastInput) / 1000.0;
    }
    THSimulator& sim;
    std::int64_t lastInput;
    bool unknown = false;
    int asked = 0;
};

class FakeScreenSaver : public ZLScreenSaverSource
{
public:
    void setActiveChangedHandler(Handler h) override { handler = std::move(h); }
    // Installed through the setter above and called directly by the scenario steps, as the real
    // source would on a change.
    Handler handler;
};

class FakeSleep : public ZLSleepSource
{
public:
    void setHandlers(SleepHandler s, WakeHandler w) override
    {
        sleep = std::move(s);
        wake = std::move(w);
    }
    SleepHandler sleep;
    WakeHandler wake;
};

// Steps of a scenario.
struct Choose
{
    P status;
};
struct SwitchTo
{
    bool online;
};
struct Input
{
};
struct Wait
{
    std::int64_t millis;
};
struct ScreenSaver
{
    bool active;
};
struct Sleep
{
};
struct Wake
{
};
using Step = std::variant<Choose, SwitchTo, Input, Wait, ScreenSaver, Sleep, Wake>;

// One row of the table: the steps to run, the status at the end and the full history on the way
// there.
struct Scenario
{
    const char* name;
    std::vector<Step> steps;
    P expected;
    // Every status the friends heard, in order (after the start online).
    std::vector<P> heard;
};

class World
{
public:
    explicit World(std::uint64_t seed)
        : sim(seed)
        , node(sim.makeNode("device", 0x0a000002))
        , app(*node)
        , idle(sim)
        , monitor(app, control, { &idle, &screenSaver, &sleep })
    {
    }

    void switchTo(bool online)
    {
        // The flag changes first, because setAutomaticStatus consults it. Going down, Offline is
        // set before the notification is posted; coming up, the chosen status is set after it, so
        // it has the last word over anything done in response to the notification.
        control.online = online;
        if (!online) {
            control.set(P::Offline);
        }
        app.notificationCenter().post(std::string(ZLFriendsController::kSwitchStatusNotification), this, "THSwitch",
            { { std::string(ZLFriendsController::kStatusKey),
                static_cast<int>(online ? THSwitchStatus::Online : THSwitchStatus::Offline) } });
        if (online) {
            control.set(control.chosen);
        }
    }

    void run(const Step& step)
    {
        std::visit(
            [this](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, Choose>) {
                    control.choose(s.status);
                } else if constexpr (std::is_same_v<T, SwitchTo>) {
                    switchTo(s.online);
                } else if constexpr (std::is_same_v<T, Input>) {
                    // Only moves the time of the last input. The monitor learns of it at its next
                    // check, which is why scenarios put a Wait after an Input.
                    idle.lastInput = sim.nowMillis();
                } else if constexpr (std::is_same_v<T, Wait>) {
                    sim.runFor(s.millis);
                } else if constexpr (std::is_same_v<T, ScreenSaver>) {
                    screenSaver.handler(s.active);
                } else if constexpr (std::is_same_v<T, Sleep>) {
                    // The callback is what lets the sleep go on. It copies the statuses sent by
                    // that moment, so a test can see what was out before the release.
                    sleep.sleep([this] { readyWhileHeard = control.sent; });
                    // Runs the events already due without moving the clock on, for work posted
                    // while handling the sleep.
                    sim.runFor(0);
                } else {
                    // The last branch takes whatever is left, which is Wake. A new step type needs
                    // its own branch before it.
                    sleep.wake();
                }
            },
            step);
    }

    // Members are built in this order and destroyed in reverse. The node needs the simulator, the
    // app needs the node, and the monitor takes the app, the control and the three sources, so it
    // stays after them.
    THSimulator sim;
    std::unique_ptr<THNodeContext> node;
    ZLAppContext app;
    FakeControl control;
    FakeIdle idle;
    FakeScreenSaver screenSaver;
    FakeSleep sleep;
    ZLPresenceMonitor monitor;
    // Stays empty until the monitor calls the sleep callback, which tells "never released" apart
    // from "released with nothing sent".
    std::optional<std::vector<P>> readyWhileHeard;
};

const std::int64_t kCheck = ZLPresenceMonitor::kActiveCheckMillis;

// Histories begin with Online because the runner switches on before the first step. Idle needs
// more than 120 s without input and is noticed only at a check. With checks at 30, 60, 90, 120 and
// 150 s, the one at 120 s sees exactly 120 and does nothing, and the one at 150 s turns idle. That
// is why waits are 150,000, or 121,000 plus one more check. Switching off and on does not count as
// input, so the last row is idle again one check after reconnecting.
const Scenario kScenarios[] = {
    { "IdleFromOnlineAndBackOnInput", { Wait { 121'000 }, Wait { kCheck }, Input {}, Wait { 1000 } }, P::Online,
        { P::Online, P::Idle, P::Online } },
    { "IdleFromAwayBackWithinOneSecond",
        { Choose { P::Away }, Wait { 150'000 }, Input {}, Wait { ZLPresenceMonitor::kIdleCheckMillis } }, P::Away,
        { P::Online, P::Away, P::Idle, P::Away } },
    { "NotIdleAtExactly120Seconds", { Input {}, Wait { 120'000 } }, P::Online, { P::Online } },
    { "UnavailableUntouchedByIdleTime", { Choose { P::Unavailable }, Wait { 600'000 } }, P::Unavailable,
        { P::Online, P::Unavailable } },
    { "UnavailableUntouchedByScreenSaver",
        { Choose { P::Unavailable }, ScreenSaver { true }, Wait { 5000 }, ScreenSaver { false } }, P::Unavailable,
        { P::Online, P::Unavailable } },
    { "ScreenSaverIdlesAndRestores", { Choose { P::Away }, ScreenSaver { true }, ScreenSaver { false } }, P::Away,
        { P::Online, P::Away, P::Idle, P::Away } },
    { "ScreenSaverKeepsIdleWithoutInput", { ScreenSaver { true }, Wait { 10'000 } }, P::Idle, { P::Online, P::Idle } },
    { "SleepWhileIdleThenWakeRestoresStatusBeforeIdle",
        { Choose { P::Away }, Wait { 150'000 }, Sleep {}, Wake {}, Input {}, Wait { 1000 } }, P::Away,
        { P::Online, P::Away, P::Idle, P::Offline, P::Away } },
    { "SleepWakeWithSwitchDownComesBackWithTheSwitch",
        { Choose { P::Away }, Sleep {}, SwitchTo { false }, Wake {}, Wait { 5000 }, SwitchTo { true } }, P::Away,
        { P::Online, P::Away, P::Offline, P::Away } },
    { "ChosenOfflineStaysOfflineAfterWake", { Choose { P::Offline }, Sleep {}, Wake {} }, P::Offline,
        { P::Online, P::Offline } },
    { "ChoiceWhileSwitchDownAppliedWhenUp",
        { SwitchTo { false }, Choose { P::Unavailable }, Wait { 200'000 }, SwitchTo { true }, Wait { 200'000 } },
        P::Unavailable, { P::Online, P::Offline, P::Unavailable } },
    { "NoIdleMeasuredWhileSwitchDown", { SwitchTo { false }, Wait { 600'000 }, SwitchTo { true } }, P::Online,
        { P::Online, P::Offline, P::Online } },
    { "IdleAgainAfterReconnectWithoutInput",
        { Wait { 150'000 }, SwitchTo { false }, SwitchTo { true }, Wait { kCheck } }, P::Idle,
        { P::Online, P::Idle, P::Offline, P::Online, P::Idle } },
};

class PresenceMonitorTable : public THSimSeedTest
{
};

TEST_P(PresenceMonitorTable, Scenarios)
{
    for (const auto& scenario : kScenarios) {
        SCOPED_TRACE(scenario.name);
        // A new world for each scenario, so clock, last input and history start over.
        World world(seed());
        world.switchTo(true);
        for (const auto& step : scenario.steps) {
            world.run(step);
        }
        EXPECT_EQ(world.control.current, scenario.expected);
        // Compares the whole history, so a brief wrong status on the way fails even when the final
        // one is right.
        EXPECT_EQ(world.control.sent, scenario.heard);
    }
}

// The sleep may go on only once friends heard "offline".
TEST_P(PresenceMonitorTable, SleepIsReleasedAfterOfflineWentOut)
{
    World world(seed());
    world.switchTo(true);
    world.run(Sleep {});
    ASSERT_TRUE(world.readyWhileHeard);
    // Stops here on an empty history, since back() on an empty vector is undefined.
    ASSERT_FALSE(world.readyWhileHeard->empty());
    EXPECT_EQ(world.readyWhileHeard->back(), P::Offline);
    world.run(Wake {});
    // Exactly one: waking sets up the seed connections, and neither switching on nor going to
    // sleep did.
    EXPECT_EQ(world.control.seedConnections, 1);
    EXPECT_EQ(world.control.current, P::Online);
}

// Checks run every 30 s while active and every second while idle, and stop
// with the switch; an idle source that cannot tell never makes anyone idle.
TEST_P(PresenceMonitorTable, CheckCadence)
{
    World world(seed());
    world.switchTo(true);
    world.sim.runFor(3 * kCheck);
    // Asked at 30, 60 and 90 s, all too early to turn idle.
    EXPECT_EQ(world.idle.asked, 3);
    world.run(ScreenSaver { true });
    // Reset after the screen saver step, so only the one-second checks of the next 10 s are
    // counted.
    world.idle.asked = 0;
    world.sim.runFor(10'000);
    EXPECT_EQ(world.idle.asked, 10);
    world.switchTo(false);
    EXPECT_FALSE(world.monitor.idleTimerRunning());
    world.idle.asked = 0;
    // Ten check periods, 300 s, without a single question, so the timer is stopped and not merely
    // ignored.
    world.sim.runFor(10 * kCheck);
    EXPECT_EQ(world.idle.asked, 0);

    World unknown(seed());
    unknown.idle.unknown = true;
    unknown.switchTo(true);
    // 600 s is five times the idle limit, so a missing answer read as a long idle time would show.
    unknown.sim.runFor(20 * kCheck);
    EXPECT_EQ(unknown.control.current, P::Online);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PresenceMonitorTable, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
