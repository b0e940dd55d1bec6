#pragma once

#include <cstdint>
#include <memory>

class ZLNotificationCenter;
class ZNEventWriter;

// Prints the application protocol's error events (bad packets, unanswerable
// requests, unrequested responses: what peers cause) as
// {"event":"error","message","source"?}, the message cut short, so a script
// driving the node sees them without reading the log.
class ZNPeerErrors
{
public:
    ZNPeerErrors(ZLNotificationCenter& center, std::shared_ptr<ZNEventWriter> writer);
    ~ZNPeerErrors();

    ZNPeerErrors(const ZNPeerErrors&) = delete;
    ZNPeerErrors& operator=(const ZNPeerErrors&) = delete;

private:
    ZLNotificationCenter& m_center;
    std::uint64_t m_token = 0;
};
