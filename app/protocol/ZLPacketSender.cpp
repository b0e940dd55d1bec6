#include "ZLPacketSender.h"

#include "THIdentity.h"
#include "THReliableChannel.h"
#include "ZLBodySource.h"
#include "ZLChannelFailure.h"
#include "ZLMemoryBodySource.h"
#include "events/ZLEventSource.h"

#include <algorithm>

ZLPacketSender::ZLPacketSender(ZLNotificationCenter& center, ZLPacket packet, std::shared_ptr<ZLBodySource> bodySource)
    : m_center(center)
    , m_packet(std::move(packet))
    , m_bodySource(std::move(bodySource))
{
}

ZLPacketSender::~ZLPacketSender() = default;

bool ZLPacketSender::prepare()
{
    m_prepared = true;
    if (!m_bodySource) {
        m_bodySource = std::make_shared<ZLMemoryBodySource>(std::move(m_packet.body()));
    }
    m_packet.body().clear();
    // With the body left out, the encoded inner packet is exactly the part
    // that precedes the body: the JSON length and the JSON text.
    auto prefix = m_packet.encodeInnerPacket();
    if (!prefix) {
        return false;
    }
    m_prefix = std::move(*prefix);
    m_type = m_packet.type();
    m_laterHeader = nlohmann::json::object();
    m_laterHeader.emplace("type", m_type);
    m_bodyLength = m_bodySource->size();
    m_innerLength = m_prefix.size() + m_bodyLength;
    std::size_t chunks = (m_innerLength + ZLPacket::kChunkSize - 1) / ZLPacket::kChunkSize;
    if (chunks > 1) {
        ZLEventSource(m_center, "ZLPacket", this)
            .debug("thPacketize", "Packet requires chunking in to {} parts", chunks);
    }
    return true;
}

std::optional<THPacket> ZLPacketSender::nextChunk()
{
    std::size_t end = std::min(m_offset + ZLPacket::kChunkSize, m_innerLength);
    bool first = m_chunksSent == 0;
    bool last = end == m_innerLength;

    nlohmann::json header;
    if (first) {
        header = m_packet.headers().is_object() ? m_packet.headers() : nlohmann::json::object();
        if (m_packet.signature()) {
            header["sig"] = *m_packet.signature();
        }
    } else {
        // A copy of the one built in prepare(): every later chunk's header
        // is the same, and this runs once per chunk of a large body.
        header = m_laterHeader;
    }
    if (last) {
        header[m_type == "thtp" ? "end" : "done"] = true;
    }

    THBytes body;
    std::size_t position = m_offset;
    if (position < m_prefix.size()) {
        std::size_t upTo = std::min(end, m_prefix.size());
        body.reserve(end - m_offset);
        body.insert(body.end(), m_prefix.begin() + static_cast<std::ptrdiff_t>(position),
            m_prefix.begin() + static_cast<std::ptrdiff_t>(upTo));
        position = upTo;
    }
    while (position < end) {
        std::size_t bodyOffset = position - m_prefix.size();
        auto piece = m_bodySource->read(bodyOffset, end - position);
        // An empty piece short of the end would loop for ever: a failure too.
        if (!piece || piece->empty() || piece->size() > end - position) {
            return std::nullopt;
        }
        position += piece->size();
        // A piece that is the whole chunk becomes its body as it is: the
        // body bytes are then copied once on their way out, by the read.
        if (body.empty()) {
            body = std::move(*piece);
        } else {
            body.insert(body.end(), piece->begin(), piece->end());
        }
    }

    THPacket chunk(std::move(header));
    chunk.setBody(std::move(body));
    m_offset = end;
    return chunk;
}

void ZLPacketSender::fail(THReliableChannel& channel, const std::string& reason)
{
    m_status = Status::Failed;
    ZLEventSource(m_center, "ZLPacketSender", this)
        .error("pump", "sending on channel {} to {} failed: {}", channel.channelId(),
            channel.toIdentity() ? channel.toIdentity()->hashname() : std::string(), reason);
    ZLChannelFailure::errorChannel(channel, reason);
}

ZLPacketSender::Status ZLPacketSender::pump(THReliableChannel& channel)
{
    if (m_status != Status::Sending) {
        return m_status;
    }
    auto keep = channel.shared_from_this();
    if (!m_prepared) {
        if (!prepare()) {
            fail(channel, "packet cannot be encoded");
            return m_status;
        }
        auto peer = channel.toIdentity();
        m_packet.recordInPacketLog(
            m_center, peer ? peer->hashname() : std::string(), ZLPacketDirection::Outbound, m_bodyLength);
    }
    while (m_status == Status::Sending) {
        auto state = channel.state();
        if (state == THChannelState::Ended || state == THChannelState::Errored) {
            m_status = Status::Failed;
            break;
        }
        if (state != THChannelState::Open || !channel.canSendMore()) {
            break;
        }
        auto chunk = nextChunk();
        if (!chunk) {
            fail(channel, "body could not be read");
            break;
        }
        ++m_chunksSent;
        bool last = m_offset == m_innerLength;
        if (last) {
            m_status = Status::Done;
        }
        channel.sendPacket(std::move(*chunk));
    }
    return m_status;
}
