#include "ZLAppContext.h"

#include "THNodeContext.h"

ZLAppContext::ZLAppContext(
    THNodeContext& node, std::vector<std::string> loggedEventTypes, std::vector<std::string> loggedClassNames)
    : m_node(node)
    , m_eventLogger(m_notificationCenter, node.logSink(), std::move(loggedEventTypes), std::move(loggedClassNames))
{
}

ZLAppContext::~ZLAppContext() = default;
