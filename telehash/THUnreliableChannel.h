#pragma once

#include "THChannel.h"

#include <cstddef>
#include <deque>

// A channel that sends each packet once. Packets sent before the channel is
// open (or while it is paused) are held back and go out, in order, when it
// enters the open state. The telehash layer's own control traffic (link,
// path, peer, connect) runs on these.
class THUnreliableChannel : public THChannel
{
public:
    // Held-back packets beyond this are dropped: a channel that never opens
    // must not grow without bound.
    static constexpr std::size_t kMaxHeldPackets = 256;

    explicit THUnreliableChannel(std::shared_ptr<THIdentity> identity);

    // Stores the state, tells the delegate, and on entering the open state
    // sends the held-back packets.
    void setState(THChannelState state) override;

    void sendPacket(THPacket packet) override;
    void handlePacket(const THPacket& packet) override;

    // Packets waiting for the open state.
    const std::deque<THPacket>& packetBuffer() const { return m_packetBuffer; }

private:
    void sendNow(THPacket packet);
    void flushSend();

    std::deque<THPacket> m_packetBuffer;
};
