#pragma once

#include "ZLEventLogger.h"
#include "ZLEventNames.h"
#include "ZLNotificationCenter.h"

#include <string>
#include <vector>

class THNodeContext;

// The application's shared instances, reached by every application layer
// through this object instead of globals: the node context beneath (clock,
// randomness, log sink), the notification center and the event logger that
// observes it. The logger is created first, with the context, so that every
// later component's events are printed.
class ZLAppContext
{
public:
    explicit ZLAppContext(THNodeContext& node, std::vector<std::string> loggedEventTypes = { std::string(ZLAllEvents) },
        std::vector<std::string> loggedClassNames = { std::string(ZLAllClasses) });
    ~ZLAppContext();

    ZLAppContext(const ZLAppContext&) = delete;
    ZLAppContext& operator=(const ZLAppContext&) = delete;

    THNodeContext& node() { return m_node; }
    ZLNotificationCenter& notificationCenter() { return m_notificationCenter; }
    ZLEventLogger& eventLogger() { return m_eventLogger; }

private:
    THNodeContext& m_node;
    // Declared before the logger: the logger observes it and must go first.
    ZLNotificationCenter m_notificationCenter;
    ZLEventLogger m_eventLogger;
};
