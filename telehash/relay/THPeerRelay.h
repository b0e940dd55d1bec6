#pragma once

#include "THChannel.h"
#include "THRateBudget.h"

#include <cstdint>
#include <memory>
#include <string>

class THNodeContext;

// The introducer's forwarder between a requester (A) and the peer it asked
// for (B): every packet arriving on one of its two channels leaves on the
// other with the same body. It is the delegate of both channels (which keep
// it alive) and holds them only weakly.
//
// Bounded: each forwarder spends from its own rate budget and from the
// switch's total one (see THRelayForwarding), ends both channels when either
// ends, and ends itself after a while without traffic.
class THPeerRelay : public THChannelDelegate, public std::enable_shared_from_this<THPeerRelay>
{
public:
    // About 2 MB/s of full-size datagrams per pair: enough for a relayed
    // file transfer, too little to flood anyone.
    static constexpr std::uint64_t kPacketsPerSecond = 2000;
    static constexpr std::uint64_t kBytesPerSecond = 2 * 1024 * 1024;
    // A relayed line pings every 25 s; a pair silent for this long is gone.
    static constexpr std::int64_t kIdleMillis = 120000;

    THPeerRelay(THNodeContext& context, std::string requester, std::string target);

    THPeerRelay(const THPeerRelay&) = delete;
    THPeerRelay& operator=(const THPeerRelay&) = delete;

    const std::string& requester() const { return m_requester; }
    const std::string& target() const { return m_target; }

    // The channel to the requester (its channel id) and the one to the target.
    void setChannels(const std::shared_ptr<THChannel>& peerChannel, const std::shared_ptr<THChannel>& connectChannel);
    std::shared_ptr<THChannel> peerChannel() const { return m_peerChannel.lock(); }
    std::shared_ptr<THChannel> connectChannel() const { return m_connectChannel.lock(); }

    // Whether both channels are still there to forward between.
    bool isActive() const;
    // Ends both channels.
    void close();
    std::uint64_t forwardedPackets() const { return m_forwarded; }
    std::uint64_t droppedPackets() const { return m_dropped; }

    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    void armIdleCheck();

    THNodeContext& m_context;
    std::string m_requester;
    std::string m_target;
    std::weak_ptr<THChannel> m_peerChannel;
    std::weak_ptr<THChannel> m_connectChannel;
    THRateBudget m_budget;
    std::int64_t m_lastForwardMillis = 0;
    std::uint64_t m_forwarded = 0;
    std::uint64_t m_dropped = 0;
    bool m_closing = false;
};
