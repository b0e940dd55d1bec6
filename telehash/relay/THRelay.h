#pragma once

#include "THChannel.h"
#include "THContextHandle.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class THIdentity;
class THNodeContext;
class THPath;
class THUnreliableChannel;

// This side's end of a relayed path to `toIdentity`: complete outer packets
// (opens and line packets) travel wrapped in channel packets through an
// introducer that has lines to both sides. Made by the switch when it asks
// its seeds for an introduction (requester side) and for each accepted
// "connect" (target side). The identity owns it; it is the delegate of its
// relay channels, which the introducer's identity owns.
//
// Besides the channel it sends on (`peerChannel`) it keeps a few other relay
// channels to the same peer, from other introducers or later introductions:
// packets arriving on any of them are handled, answers to a packet also go
// back the way it came, and a channel that delivers the peer's accepted open
// becomes the one to send on. So a second introducer or a forged "connect"
// can never take over a working relay, while a peer that really restarted is
// reached again through its new introduction.
class THRelay : public THChannelDelegate, public std::enable_shared_from_this<THRelay>
{
public:
    // An unanswered relay channel is closed after this long.
    static constexpr std::int64_t kPeerChannelCheckMillis = 5000;
    // Relay channels kept per relay (the sending one included).
    static constexpr std::size_t kMaxChannels = 4;

    THRelay(THNodeContext& context, const std::shared_ptr<THIdentity>& toIdentity);
    ~THRelay() override;

    THRelay(const THRelay&) = delete;
    THRelay& operator=(const THRelay&) = delete;

    std::shared_ptr<THIdentity> toIdentity() const { return m_toIdentity.lock(); }
    std::shared_ptr<THIdentity> relayIdentity() const { return m_relayIdentity.lock(); }
    void setRelayIdentity(const std::shared_ptr<THIdentity>& identity) { m_relayIdentity = identity; }
    const std::shared_ptr<THPath>& relayedPath() const { return m_relayedPath; }
    void setRelayedPath(std::shared_ptr<THPath> path) { m_relayedPath = std::move(path); }

    // The channel packets are sent on, while it is usable.
    std::shared_ptr<THUnreliableChannel> peerChannel() const;
    // Makes `channel` the one to send on, with this relay as its delegate.
    void setPeerChannel(const std::shared_ptr<THUnreliableChannel>& channel);
    // Keeps `channel` as another way to the peer (delegate: this relay)
    // without sending on it.
    void addChannel(const std::shared_ptr<THUnreliableChannel>& channel);
    bool hasChannel(const THChannel& channel) const;
    // Whether a packet has arrived on that relay channel.
    bool channelHasReceived(const THChannel& channel) const;

    // Asks `seed` to introduce us to `toIdentity` on a new "peer" channel.
    // The request carries our key of the highest set both hold when the
    // target's parts are known, else of its suggested cipher set.
    void attachVia(const std::shared_ptr<THIdentity>& seed);
    // Sends an outer packet to `toIdentity` through the introducer. False
    // when there was no way to send it.
    bool sendPacket(const THPacket& outerPacket);
    // Sends an outer packet on one given relay channel.
    bool sendPacketOn(THChannel& channel, const THPacket& outerPacket);
    // Ends every relay channel (identity reset or a replaced introduction).
    void closeChannels();

    // THChannelDelegate, for every relay channel.
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    struct RelayChannel
    {
        std::weak_ptr<THUnreliableChannel> channel;
        bool received = false;
    };

    const RelayChannel* entryFor(const THChannel& channel) const;
    void forgetChannel(const THChannel& channel);
    void markReceived(const THChannel& channel);
    void prune();
    bool deliveredOpenChangedLine(const std::string& lineBefore, bool openBefore) const;

    THNodeContext& m_context;
    THContextHandle m_contextHandle;
    std::weak_ptr<THIdentity> m_toIdentity;
    std::weak_ptr<THIdentity> m_relayIdentity;
    std::shared_ptr<THPath> m_relayedPath;
    std::weak_ptr<THUnreliableChannel> m_peerChannel;
    std::vector<RelayChannel> m_channels;
    // The channel whose packet is being handled: answers go back on it too.
    THChannel* m_answering = nullptr;
    std::string m_hashname;
};
