#pragma once

#include "THChannel.h"

#include <cstdint>
#include <memory>

class THLine;
class THPacket;

// The link of a line: one long-lived unreliable channel per peer that proves
// the line alive in both directions, turns the switch online and makes an
// idle peer be reset. A THLinkHandler is the delegate of a line's link
// channel; it refers to the line weakly so the channel does not keep an
// abandoned line alive.
class THLinkHandler : public THChannelDelegate
{
public:
    // A link with no packet from the peer within this long is dead...
    static constexpr std::int64_t kDeadLinkMillis = 50000;
    // ...unless it is younger than this.
    static constexpr std::int64_t kLinkGraceMillis = 25000;
    // The switch keeps the bridge values of this many latest link packets.
    static constexpr std::size_t kMaxBridgeEntries = 16;

    explicit THLinkHandler(const std::shared_ptr<THLine>& line);

    // Starts the link to the line's peer, or refreshes an existing one.
    static void establishLink(THLine& line);
    // The liveness check the line's ping timer runs.
    static void pingLink(THLine& line);
    // A "link" packet on an unknown channel id (the peer started a link).
    static void acceptLink(THLine& line, const THPacket& packet, std::uint64_t channelId);

    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    std::weak_ptr<THLine> m_line;
};
