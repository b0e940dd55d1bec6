#pragma once

#include "ZLNotificationCenter.h"

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class THLogSink;
class ZLEventLogListener;

// Observes the event names it logs (of the five) on a notification center,
// filters them by the poster's class name, prints the ones that pass as
// "<type> - <class> :: <operation> -- <message>" and hands each to the
// listener (the debug window).
//
// Events may be posted from any thread; the filter lists are guarded so they
// can be changed while events arrive. Types it does not log are not
// observed at all, so their posters can tell that nobody listens and skip
// building them. The printed line goes to the log sink
// of the node context (system log and standard error in production).
class ZLEventLogger
{
public:
    // Prints error events of every class.
    ZLEventLogger(ZLNotificationCenter& center, THLogSink& sink);
    ZLEventLogger(ZLNotificationCenter& center, THLogSink& sink, std::vector<std::string> loggedEventTypes);
    ZLEventLogger(ZLNotificationCenter& center, THLogSink& sink, std::vector<std::string> loggedEventTypes,
        std::vector<std::string> loggedClassNames);
    ~ZLEventLogger();

    ZLEventLogger(const ZLEventLogger&) = delete;
    ZLEventLogger& operator=(const ZLEventLogger&) = delete;

    bool shouldLogEventType(std::string_view eventType) const;
    bool shouldLogClassName(std::string_view className) const;

    void handleEventNotification(const ZLNotification& notification);

    std::vector<std::string> loggedEventTypes() const;
    void setLoggedEventTypes(std::vector<std::string> types);
    std::vector<std::string> loggedClassNames() const;
    void setLoggedClassNames(std::vector<std::string> classNames);

    // Not owned; null for none. Set it before events flow or while none do.
    void setDebugController(ZLEventLogListener* listener);

    // The text printed for a passing event (type and message joined by " - ").
    static std::string typeText(std::string_view eventName);
    static std::string messageText(const ZLNotification& notification);

private:
    ZLNotificationCenter& m_center;
    THLogSink& m_sink;
    mutable std::mutex m_mutex;
    std::mutex m_printMutex;
    std::vector<std::string> m_loggedEventTypes;
    std::vector<std::string> m_loggedClassNames;
    ZLEventLogListener* m_debugController = nullptr;

    // Observes exactly the logged types: adds the newly logged, removes the
    // no longer logged, leaves the others (an event is neither lost nor
    // printed twice while the list changes).
    void updateObservedTypes();
    // Taken only to change the observers, never by a handler: removing an
    // observer waits for its running calls, which take m_mutex.
    std::mutex m_observeMutex;
    std::map<std::string, ZLNotificationCenter::Token, std::less<>> m_tokens;
};
