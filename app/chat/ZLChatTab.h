#pragma once

#include <memory>

class ZLChatSession;

// What the registry keeps per chat: something that shows one session. The
// desktop's tab is a window's; the headless one serves zolan-node and the
// tests. A tab owns its session; a new session can replace a dead one in
// the same tab (a friend came back).
class ZLChatTab
{
public:
    virtual ~ZLChatTab() = default;
    virtual const std::shared_ptr<ZLChatSession>& session() const = 0;
    virtual void attachChatSession(std::shared_ptr<ZLChatSession> session) = 0;
    // The tab became frontmost: the session marks everything read.
    virtual void takeFocus() = 0;
};
