#pragma once

#include "ZLEventLogger.h"
#include "ZLEventNames.h"
#include "ZLNotificationCenter.h"
#include "ZLPacketLogListener.h"

#include <cstddef>
#include <nlohmann/json.hpp>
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

    // Where application packets are recorded (the debug window's packet
    // log). Not owned; null for none; clear it before the listener goes.
    void setPacketLogListener(ZLPacketLogListener* listener) { m_notificationCenter.setPacketLogListener(listener); }
    // Hands one packet to the listener, if any.
    void packetLog(const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength,
        const std::string& hashname, ZLPacketDirection direction);

private:
    THNodeContext& m_node;
    // Declared before the logger: the logger observes it and must go first.
    ZLNotificationCenter m_notificationCenter;
    ZLEventLogger m_eventLogger;
};
