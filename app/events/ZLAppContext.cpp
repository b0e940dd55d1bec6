/*
 * Wires the event logger to the notification center and the node's log sink, and passes packets on
 * to the listener the center holds, if any. The node is kept by reference and must outlive this
 * object.
 */
#include "ZLAppContext.h"

#include "THNodeContext.h"

ZLAppContext::ZLAppContext(
    THNodeContext& node, std::vector<std::string> loggedEventTypes, std::vector<std::string> loggedClassNames)
    : m_node(node)
    , m_eventLogger(m_notificationCenter, node.logSink(), std::move(loggedEventTypes), std::move(loggedClassNames))
{
}

ZLAppContext::~ZLAppContext() = default;

void ZLAppContext::packetLog(const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength,
    const std::string& hashname, ZLPacketDirection direction)
{
    if (auto* listener = m_notificationCenter.packetLogListener()) {
        listener->packetLog(headers, json, bodyLength, hashname, direction);
    }
}
