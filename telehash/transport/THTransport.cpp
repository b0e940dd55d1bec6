#include "THTransport.h"

#include "THPacket.h"
#include "THTransportDelegate.h"

THTransport::THTransport()
    : m_lifetime(std::make_shared<THTransport*>(this))
{
}

// Dropping the handle here tells every path still pointing at this
// transport that it is gone.
THTransport::~THTransport() = default;

void THTransportDelegate::transportHandleLinePacket(
    THTransport& transport, THMutableByteView body, const std::shared_ptr<THPath>& returnPath)
{
    THPacket packet;
    packet.setJson(std::nullopt);
    packet.setBody(THBytes(body.begin(), body.end()));
    packet.setReturnPath(returnPath);
    transportHandlePacket(transport, std::move(packet));
}
