#pragma once

// A switch delegate for THTP tests and harnesses: inbound "thtp" channels go
// to the server when there is one, otherwise they are kept raw (half-closed,
// recorded) for the test to answer by hand; everything else is recorded.

#include "THReliableChannel.h"
#include "protocol/ZLTHTPServer.h"
#include "telehash/THSwitchSimNode.h"

#include <memory>

class ZLTHTPRoutingDelegate : public THRecordingSwitchDelegate
{
public:
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket) override
    {
        if (channel->type() == "thtp" && server) {
            server->incomingRequestWithTHPacket(channel, firstPacket);
            return;
        }
        if (channel->type() == "thtp" && kind == THChannelKind::Reliable) {
            std::static_pointer_cast<THReliableChannel>(channel)->setHalfClose(true);
        }
        THRecordingSwitchDelegate::channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }

    ZLTHTPServer* server = nullptr;
};
