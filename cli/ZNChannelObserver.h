#pragma once

#include "THChannel.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class ZNEventWriter;

// The node tool's delegate for one channel it opened or accepted: every
// delivered packet, state change and failure becomes an event, and the
// "send" command that opened the channel gets its result once the channel is
// bound (or has failed).
class ZNChannelObserver : public THChannelDelegate
{
public:
    ZNChannelObserver(std::shared_ptr<ZNEventWriter> writer, std::string hashname);

    // The id of the command waiting for this channel to be bound.
    void setPendingResult(nlohmann::json id) { m_pendingId = std::move(id); }

    // The packet event's members: header without the channel's own fields,
    // the body in Base64 when there is one. Nothing for a packet that carries
    // only those fields (a bare acknowledgement).
    static std::optional<nlohmann::json> packetMembers(const THPacket& packet);

    void reportPacket(const THChannel& channel, const THPacket& packet);
    void reportState(const THChannel& channel, THChannelState state);

    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    std::shared_ptr<ZNEventWriter> m_writer;
    std::string m_hashname;
    nlohmann::json m_pendingId;
    std::optional<THChannelState> m_reported;
    std::string m_error;
};
