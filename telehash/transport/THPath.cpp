/*
 * Ties a path weakly to its transport and re-parses raw datagrams for sendPacket.
 */
#include "THPath.h"

#include "THPacket.h"
#include "THTransport.h"
#include "log/CLCLogger.h"
#include "log/THDiscardingLogSink.h"

THPath::THPath(THTransport* transport)
{
    if (transport) {
        m_transport = transport->lifetimeHandle();
    }
}

THPath::~THPath() = default;

THTransport* THPath::transport() const
{
    // The lock ends on return, so callers should not store the raw pointer.
    auto handle = m_transport.lock();
    return handle ? *handle : nullptr;
}

void THPath::sendDatagram(THByteView datagram)
{
    THDiscardingLogSink discard;
    CLCLogger quiet(discard);
    // Bytes that do not parse are dropped silently.
    if (auto packet = THPacket::packetData(quiet, datagram)) {
        sendPacket(*packet);
    }
}
