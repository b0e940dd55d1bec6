#pragma once

#include "ZLPacket.h"
#include "runtime/THBytes.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class THReliableChannel;
class ZLBodySource;
class ZLNotificationCenter;

// Sends one application packet on a reliable channel, chunk by chunk, as the
// channel's send buffer allows. The body comes from a ZLBodySource read one
// chunk's worth at a time, so an attachment is never whole in memory; the
// chunks on the wire are the ones ZLPacket::thPacketize makes of the same
// packet with the body in place.
//
// The owner calls pump() once to start and again from the channel's
// channelCanSendMore; each call writes while the channel can take more.
class ZLPacketSender
{
public:
    enum class Status
    {
        // More chunks to write: call pump() again on channelCanSendMore.
        Sending,
        // Every chunk, the final one included, is in the channel.
        Done,
        // The body could not be read or the packet not encoded (the channel
        // was errored), or the channel ended first. Nothing more is sent.
        Failed,
    };

    // `bodySource` null: the packet's own body is sent. Otherwise its body
    // is ignored and the source's bytes take its place.
    ZLPacketSender(ZLNotificationCenter& center, ZLPacket packet, std::shared_ptr<ZLBodySource> bodySource = nullptr);
    ~ZLPacketSender();

    ZLPacketSender(const ZLPacketSender&) = delete;
    ZLPacketSender& operator=(const ZLPacketSender&) = delete;

    Status pump(THReliableChannel& channel);
    Status status() const { return m_status; }

    // The inner packet's length (JSON length, JSON, body) and how much of it
    // has gone into the channel.
    std::size_t innerLength() const { return m_innerLength; }
    std::size_t sentBytes() const { return m_offset; }
    std::size_t chunksSent() const { return m_chunksSent; }

private:
    bool prepare();
    std::optional<THPacket> nextChunk();
    void fail(THReliableChannel& channel, const std::string& reason);

    ZLNotificationCenter& m_center;
    ZLPacket m_packet;
    std::shared_ptr<ZLBodySource> m_bodySource;
    bool m_prepared = false;
    // JSON length and JSON text: the inner packet before the body.
    THBytes m_prefix;
    std::string m_type;
    // The header of every chunk after the first, short of the last's marker.
    nlohmann::json m_laterHeader;
    std::size_t m_bodyLength = 0;
    std::size_t m_innerLength = 0;
    std::size_t m_offset = 0;
    std::size_t m_chunksSent = 0;
    Status m_status = Status::Sending;
};
