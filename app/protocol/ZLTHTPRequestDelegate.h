#pragma once

class ZLPacket;
class ZLTHTPRequest;

// Hears the answers to a THTP request: each requested path is answered once,
// by the peer's response or, when it stays silent, by a 404 made up locally
// and marked timedOut().
class ZLTHTPRequestDelegate
{
public:
    virtual ~ZLTHTPRequestDelegate() = default;
    virtual void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) = 0;
};
