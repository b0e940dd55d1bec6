#pragma once

#include "THChannel.h"
#include "ZLPacketQueue.h"
#include "ZLReassemblyBudget.h"
#include "ZLTHTPRouter.h"
#include "events/ZLEventSource.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

class THReliableChannel;
class ZLAppContext;
class ZLPacketSender;
class ZLTHTPChatResponder;
class ZLTHTPProfileSource;

// Answers THTP requests, one per application context. Inbound "thtp"
// channels are handed to it by whoever owns the switch's delegate; each
// channel carries one request, reassembled here and answered on the same
// channel with the response streamed as the channel drains. Requests to our
// own device come in through handleRequest() instead.
//
// The request's last chunk carries "end"; the channel is set to half-close,
// so that "end" closes only the peer's side and the response can still go
// out. The requesting side owns the channel; we close it only when the
// request cannot be answered (no valid method, undecodable, too large).
//
// Everything runs on the loop thread. Channels refer back to the server
// weakly, so it may go before them.
class ZLTHTPServer : public THChannelDelegate
{
public:
    ZLTHTPServer(ZLAppContext& app, ZLTHTPProfileSource& profile);
    ~ZLTHTPServer() override;

    ZLTHTPServer(const ZLTHTPServer&) = delete;
    ZLTHTPServer& operator=(const ZLTHTPServer&) = delete;

    ZLAppContext& app() { return m_app; }
    ZLTHTPProfileSource& profileSource() { return m_router.profileSource(); }
    // Null: "/chat/..." paths answer 404. Not owned; cleared by its owner.
    void setChatResponder(ZLTHTPChatResponder* responder) { m_router.setChatResponder(responder); }
    // What one peer's unfinished packets may hold, shared by every
    // reassembly queue of the application.
    ZLReassemblyBudget& reassemblyBudget() { return m_budget; }

    // Takes over an inbound "thtp" channel; call it from
    // channelReadyTypeFirstPacket, synchronously, with its first packet.
    void incomingRequestWithTHPacket(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket);

    // The answer to a request made by `requesterDevice` (our own hashname for
    // local requests), body read whole; nothing for a request without a
    // valid method.
    std::optional<ZLPacket> handleRequest(const ZLPacket& request, const std::string& requesterDevice);

    // Channels with a request being received or a response being sent.
    std::size_t activeChannelCount() const { return m_channels.size(); }

    // THChannelDelegate (through a weak forwarder on each channel).
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;
    void channelCanSendMore(THChannel& channel) override;

private:
    struct IncomingChannel
    {
        std::shared_ptr<THReliableChannel> channel;
        bool answered = false;
        std::shared_ptr<ZLPacketSender> sender;
    };

    void handleCompleteRequest(IncomingChannel& entry, const ZLPacket& request);
    void pumpResponse(THChannel& channel);
    void closeUnanswerable(THChannel& channel);
    void forget(THChannel& channel);

    ZLAppContext& m_app;
    ZLEventSource m_events;
    ZLReassemblyBudget m_budget;
    ZLTHTPRouter m_router;
    ZLPacketQueue m_packetQueue;
    std::map<THChannel*, IncomingChannel> m_channels;
    // What the channels' forwarders refer to: this server, without owning it.
    std::shared_ptr<THChannelDelegate> m_anchor;
};
