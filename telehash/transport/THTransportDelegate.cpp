/*
 * Provides the default for line packets: copies the lent body into a THPacket without JSON and
 * reports that instead.
 */
#include "THTransportDelegate.h"

#include "THPacket.h"

void THTransportDelegate::transportHandleLinePacket(
    THTransport& transport, THMutableByteView body, const std::shared_ptr<THPath>& returnPath)
{
    THPacket packet;
    packet.setJson(std::nullopt);
    packet.setBody(THBytes(body.begin(), body.end()));
    packet.setReturnPath(returnPath);
    transportHandlePacket(transport, std::move(packet));
}
