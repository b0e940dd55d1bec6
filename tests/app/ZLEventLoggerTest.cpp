/*
 * Ties a notification center, event sources and a logger together and checks what reaches an
 * in-memory sink. A source posts named events to the center; the logger observes that center and
 * writes the events that pass its type and class filters as text lines. The tests cover the line
 * format, filter changes, when a message gets formatted, and posting from several threads. The
 * last three tests use the center alone, for matching, removal during delivery, and removal that
 * waits for a call on another thread.
 */
#include "events/ZLEventLogger.h"

#include "events/ZLEventLogListener.h"
#include "events/ZLEventNames.h"
#include "events/ZLEventSource.h"
#include "events/ZLNotificationCenter.h"
#include "log/THMemoryLogSink.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Keeps the text of each captured line in sink order, so a whole run compares against one vector.
// The level is dropped here and has to be checked on the sink itself.
std::vector<std::string> texts(const THMemoryLogSink& sink)
{
    std::vector<std::string> lines;
    for (const auto& line : sink.lines()) {
        lines.push_back(line.text);
    }
    return lines;
}

// Stands for the object that sends events. The tests use only its address, to tell one sender from
// another.
struct Poster
{
    int anchor = 0;
};

class RecordingListener : public ZLEventLogListener
{
public:
    void applicationEvent(const std::string& message, const std::string& type) override
    {
        // The type goes first although it is the second parameter, so an entry reads like the
        // printed line: "Info", then the message.
        entries.emplace_back(type, message);
    }
    std::vector<std::pair<std::string, std::string>> entries;
};

TEST(ZLEventLogger, DefaultLoggerPrintsOnlyErrors)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    // Without a type list the logger passes error events alone, so four of the five posts below
    // leave no line.
    ZLEventLogger logger(center, sink);
    Poster poster;
    ZLEventSource events(center, "ZLDatabaseController", &poster);

    events.methodCall("initDatabases");
    events.debug("initDatabases", "debug text");
    events.info("initDatabases", "opening app database");
    events.warning("initDatabases", "warning text");
    events.error("initDatabases", "error {}", 42);

    EXPECT_EQ(texts(sink), std::vector<std::string> { "Error - ZLDatabaseController :: initDatabases -- error 42" });
    EXPECT_EQ(sink.lines().front().level, 3);
}

TEST(ZLEventLogger, LineFormatForEachKindOfEvent)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    ZLEventLogger logger(center, sink, { std::string(ZLAllEvents) });
    Poster poster;
    ZLEventSource events(center, "ZLDatabaseController", &poster);

    events.methodCall("setConfigValue:forKey:");
    events.info("initDatabases", "opening app database");
    // An event without user info prints the type and the separator only.
    center.post(std::string(ZLErrorEvent), &poster, "ZLDatabaseController");

    // A method call has no message, so its line ends after the method name, without the " -- "
    // part.
    EXPECT_EQ(texts(sink),
        (std::vector<std::string> {
            "MethodCall - ZLDatabaseController :: setConfigValue:forKey:",
            "Info - ZLDatabaseController :: initDatabases -- opening app database",
            "Error - ",
        }));
}

TEST(ZLEventLogger, ClassFilterKeepsOnlyNamedClasses)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    ZLEventLogger logger(center, sink, { std::string(ZLAllEvents) }, { "ZLFriend" });
    Poster friendObject;
    Poster deviceObject;
    ZLEventSource friendEvents(center, "ZLFriend", &friendObject);
    // The class name begins with "ZLFriend" but is not equal to it. Its event must be dropped, so
    // a prefix match in the filter would fail this test.
    ZLEventSource deviceEvents(center, "ZLFriendDevice", &deviceObject);

    friendEvents.info("save", "saved");
    deviceEvents.info("connect", "connecting");
    friendEvents.methodCall("delete");

    EXPECT_EQ(texts(sink),
        (std::vector<std::string> { "Info - ZLFriend :: save -- saved", "MethodCall - ZLFriend :: delete" }));
}

TEST(ZLEventLogger, FilterChangesApplyToTheNextEventAndListenerSeesPassingEvents)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    ZLEventLogger logger(center, sink);
    RecordingListener listener;
    logger.setDebugController(&listener);
    Poster poster;
    ZLEventSource events(center, "ZLChatSession", &poster);

    // Info is not in the filter yet, so this event is lost: changing the filter later does not
    // bring it back.
    events.info("join", "first");
    // The new list replaces the old one instead of adding to it. Errors passed before this call
    // and are dropped after it.
    logger.setLoggedEventTypes({ std::string(ZLInfoEvent) });
    events.info("join", "second");
    events.error("join", "dropped now");

    EXPECT_EQ(texts(sink), std::vector<std::string> { "Info - ZLChatSession :: join -- second" });
    ASSERT_EQ(listener.entries.size(), 1u);
    EXPECT_EQ(listener.entries[0].first, "Info");
    // The listener's message has no "Info - " in front, unlike the sink's line, because the type
    // arrives as an argument of its own.
    EXPECT_EQ(listener.entries[0].second, "ZLChatSession :: join -- second");
}

// Counts how often it is formatted: an event nobody hears must not be.
struct CountedArgument
{
    // A pointer, so that copies of the argument all count into the one integer owned by the test.
    int* formatted;
};

} // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. Parsing of "{}" is inherited from the
// string_view formatter.
template <> struct fmt::formatter<CountedArgument> : fmt::formatter<std::string_view>
{
    auto format(const CountedArgument& argument, fmt::format_context& context) const
    {
        ++*argument.formatted;
        return fmt::formatter<std::string_view>::format("counted", context);
    }
};

namespace {

// The logger observes only the types it logs, so a type it does not log is
// not even formatted; once logged (or heard by any other observer) it is
// posted and printed as before.
TEST(ZLEventLogger, TypesNotLoggedAreNotObservedNorFormatted)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    ZLEventLogger logger(center, sink);
    Poster poster;
    ZLEventSource events(center, "ZLPacketQueue", &poster);
    int formatted = 0;

    EXPECT_TRUE(center.observes(ZLErrorEvent, &poster));
    for (auto name : { ZLMethodCallEvent, ZLDebugEvent, ZLInfoEvent, ZLWarningEvent }) {
        EXPECT_FALSE(center.observes(name, &poster)) << name;
    }
    events.debug("unchunkPacket", "{}", CountedArgument { &formatted });
    events.info("unchunkPacket", "{}", CountedArgument { &formatted });
    EXPECT_EQ(formatted, 0);

    // From here errors are unobserved. Of the three posts that follow, only the debug one formats
    // its argument, so the count goes from 0 to 1.
    logger.setLoggedEventTypes({ std::string(ZLDebugEvent), std::string(ZLMethodCallEvent) });
    EXPECT_FALSE(center.observes(ZLErrorEvent, &poster));
    EXPECT_TRUE(center.observes(ZLMethodCallEvent, &poster));
    events.methodCall("unchunkPacket");
    events.debug("unchunkPacket", "{}", CountedArgument { &formatted });
    events.error("unchunkPacket", "{}", CountedArgument { &formatted });
    EXPECT_EQ(formatted, 1);

    // Another observer of every event hears what the logger does not log.
    std::vector<std::string> heard;
    // An empty name with a null object matches every event from every sender. The error below is
    // therefore formatted, taking the count to 2, though the logger prints nothing for it.
    auto token = center.addObserver({}, nullptr, [&](const ZLNotification& event) { heard.push_back(event.name); });
    events.error("unchunkPacket", "{}", CountedArgument { &formatted });
    // Removed before the next post, so that the third formatting is owed to the logger alone.
    center.removeObserver(token);
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(heard, std::vector<std::string> { std::string(ZLErrorEvent) });

    logger.setLoggedEventTypes({ std::string(ZLAllEvents) });
    events.warning("unchunkPacket", "{}", CountedArgument { &formatted });
    EXPECT_EQ(formatted, 3);
    EXPECT_EQ(texts(sink),
        (std::vector<std::string> { "MethodCall - ZLPacketQueue :: unchunkPacket",
            "Debug - ZLPacketQueue :: unchunkPacket -- counted",
            "Warning - ZLPacketQueue :: unchunkPacket -- counted" }));
}

TEST(ZLEventLogger, DestroyedLoggerStopsObserving)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    Poster poster;
    ZLEventSource events(center, "ZLController", &poster);
    {
        // The inner scope ends the logger while the center, sink and source live on, so the second
        // post shows that its observer went with it.
        ZLEventLogger logger(center, sink);
        events.error("run", "while alive");
    }
    events.error("run", "after");
    EXPECT_EQ(texts(sink), std::vector<std::string> { "Error - ZLController :: run -- while alive" });
}

TEST(ZLEventLogger, PostsFromManyThreadsAreAllPrintedWhole)
{
    ZLNotificationCenter center;
    THMemoryLogSink sink;
    ZLEventLogger logger(center, sink, { std::string(ZLAllEvents) });
    constexpr int threads = 4;
    constexpr int perThread = 500;
    std::atomic<bool> stop { false };
    // Filters change while events arrive; both lists keep passing them.
    std::thread changer([&] {
        while (!stop) {
            // Each of the two lists contains ZLAllClasses, so whichever is in force no event may
            // be lost. That is what makes the exact total of 4 * 500 = 2000 lines a fair check.
            logger.setLoggedClassNames({ std::string(ZLAllClasses), "ZLTHTPServer" });
            logger.setLoggedClassNames({ std::string(ZLAllClasses) });
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&center, t] {
            Poster poster;
            ZLEventSource events(center, "ZLTHTPServer", &poster);
            for (int i = 0; i < perThread; ++i) {
                events.info("handle", "thread {} event {}", t, i);
            }
        });
    }
    for (auto& thread : posters) {
        thread.join();
    }
    // Set only after the posters are joined, so filters keep changing while events arrive. Both
    // joins come before the sink is read.
    stop = true;
    changer.join();

    ASSERT_EQ(sink.lines().size(), static_cast<std::size_t>(threads * perThread));
    for (int t = 0; t < threads; ++t) {
        // Looks for an unbroken piece of each message, so a line mixed with another thread's text
        // would lower the count.
        EXPECT_EQ(sink.count(fmt::format("-- thread {} event", t)), static_cast<std::size_t>(perThread));
    }
}

TEST(ZLNotificationCenter, DeliversByNameAndObjectWithTypedUserInfo)
{
    ZLNotificationCenter center;
    Poster a;
    Poster b;
    std::vector<std::string> seen;
    center.addObserver("statusChanged", nullptr, [&](const ZLNotification& n) {
        // The typed lookup gives null when the value has another type, so the second post, whose
        // status is a string, is recorded as "none".
        const int* status = n.value<int>("status");
        seen.push_back("any:" + (status ? std::to_string(*status) : std::string("none")));
    });
    center.addObserver("statusChanged", &a, [&](const ZLNotification&) { seen.push_back("a-only"); });
    center.addObserver("", nullptr, [&](const ZLNotification& n) { seen.push_back("all:" + n.name); });

    center.post("statusChanged", &b, "ZLController", { { "status", 2 } });
    center.post("statusChanged", &a, "ZLController", { { "status", std::string("wrong type") } });
    center.post("rosterUpdated", &a, "ZLFriend");

    // Matching observers run in the order they were added. The post from b skips "a-only", and
    // "rosterUpdated" reaches only the observer with the empty name.
    EXPECT_EQ(seen,
        (std::vector<std::string> {
            "any:2", "all:statusChanged", "any:none", "a-only", "all:statusChanged", "all:rosterUpdated" }));
}

TEST(ZLNotificationCenter, ObserverMayRemoveItselfAndOthersDuringDelivery)
{
    ZLNotificationCenter center;
    int first = 0;
    int second = 0;
    // Both tokens are declared ahead of the handlers, which capture them by reference: the first
    // handler reads secondToken, which gets its value only after that handler is registered.
    ZLNotificationCenter::Token firstToken = 0;
    ZLNotificationCenter::Token secondToken = 0;
    firstToken = center.addObserver("ping", nullptr, [&](const ZLNotification&) {
        ++first;
        center.removeObserver(firstToken);
        center.removeObserver(secondToken);
    });
    secondToken = center.addObserver("ping", nullptr, [&](const ZLNotification&) { ++second; });

    center.post("ping", nullptr, "Test");
    center.post("ping", nullptr, "Test");

    EXPECT_EQ(first, 1);
    // Removed before its turn in the same delivery: never called.
    EXPECT_EQ(second, 0);
}

TEST(ZLNotificationCenter, RemovalWaitsForADeliveryOnAnotherThread)
{
    ZLNotificationCenter center;
    std::atomic<bool> inHandler { false };
    std::atomic<bool> release { false };
    std::atomic<bool> handlerDone { false };
    auto token = center.addObserver("slow", nullptr, [&](const ZLNotification&) {
        inHandler = true;
        while (!release) {
            std::this_thread::yield();
        }
        handlerDone = true;
    });
    std::thread poster([&] { center.post("slow", nullptr, "Test"); });
    // Removal must not start before the handler is running. Otherwise the post could find no
    // observer, and handlerDone would stay false.
    while (!inHandler) {
        std::this_thread::yield();
    }
    std::thread remover([&] {
        center.removeObserver(token);
        // Once removal returns, the handler has finished.
        EXPECT_TRUE(handlerDone.load());
    });
    // The handler may finish before or after the remover begins to wait; the check inside the
    // remover holds in both orders.
    release = true;
    remover.join();
    poster.join();
}

} // namespace
