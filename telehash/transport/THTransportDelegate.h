#pragma once

class THPacket;
class THTransport;

// What a transport reports to its owner (the switch).
class THTransportDelegate
{
public:
    virtual ~THTransportDelegate() = default;
    // A datagram parsed as a packet; its returnPath is already set.
    virtual void transportHandlePacket(THTransport& transport, THPacket packet) = 0;
    // The transport's `available` flag was recomputed.
    virtual void transportDidChangeActive(THTransport& transport) = 0;
};
