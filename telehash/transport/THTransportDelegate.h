#pragma once

#include "runtime/THBytes.h"

#include <memory>

class THPacket;
class THPath;
class THTransport;

// What a transport reports to its owner (the switch).
class THTransportDelegate
{
public:
    virtual ~THTransportDelegate() = default;
    // A datagram parsed as a packet; its returnPath is already set.
    virtual void transportHandlePacket(THTransport& transport, THPacket packet) = 0;
    // A line packet (header length 0): its body, line id first, lent for the
    // call and free to be decrypted in place. Line packets are nearly all the
    // traffic, so they skip the copy into a packet of their own; a delegate
    // that wants one gets it here.
    virtual void transportHandleLinePacket(
        THTransport& transport, THMutableByteView body, const std::shared_ptr<THPath>& returnPath);
    // The transport's `available` flag was recomputed.
    virtual void transportDidChangeActive(THTransport& transport) = 0;
};
