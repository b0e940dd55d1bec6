#include "ZLPacketQueue.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "ZLReassemblyBudget.h"
#include "events/ZLEventSource.h"
#include "log/CLCLogBudget.h"

#include <algorithm>

ZLPacketQueue::ZLPacketQueue(ZLNotificationCenter& center, ZLReassemblyBudget* budget)
    : m_center(center)
    , m_budget(budget)
{
}

ZLPacketQueue::~ZLPacketQueue()
{
    // The budget outlives every queue of the application: what this queue
    // still holds must go back to it.
    while (!m_channelQueue.empty()) {
        drop(m_channelQueue.begin());
    }
}

std::size_t ZLPacketQueue::limitForType(std::string_view type)
{
    if (type == "thtp") {
        return kThtpLimit;
    }
    if (type == "chat") {
        return kChatLimit;
    }
    return kZolanLimit;
}

ZLPacketQueue::Key ZLPacketQueue::keyFor(const THChannel& channel)
{
    auto peer = channel.toIdentity();
    return { peer ? peer->hashname() : std::string(), channel.channelId() };
}

void ZLPacketQueue::append(Reassembly& reassembly, THByteView data)
{
    while (!data.empty()) {
        if (reassembly.pieces.empty() || reassembly.pieces.back().size() == reassembly.pieces.back().capacity()) {
            reassembly.pieces.emplace_back().reserve(std::min(std::max(reassembly.size, data.size()), kMaxBlock));
        }
        auto& block = reassembly.pieces.back();
        const std::size_t n = std::min(data.size(), block.capacity() - block.size());
        block.insert(block.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
    }
}

void ZLPacketQueue::drop(std::map<Key, Reassembly>::iterator entry)
{
    const std::size_t held = entry->second.size;
    if (m_budget) {
        m_budget->release(entry->first.first, held);
    }
    m_pendingBytes -= held;
    m_channelQueue.erase(entry);
}

ZLPacketQueue::Result ZLPacketQueue::unchunkPacket(const THPacket& packet, const THChannel& channel)
{
    ZLEventSource events(m_center, "ZLPacketQueue", this);
    events.methodCall("unchunkPacket");

    const bool final = THChannel::headerIsTrue(packet.json(), "done") || THChannel::headerIsTrue(packet.json(), "end");
    const Key key = keyFor(channel);
    const std::size_t added = packet.body().size();

    auto entry = m_channelQueue.find(key);
    const std::size_t held = entry != m_channelQueue.end() ? entry->second.size : 0;
    // The first chunk's type decides the cap: later chunks carry a "type" of
    // their own, but a peer could name a larger type there at will.
    std::string packetType;
    if (entry != m_channelQueue.end()) {
        packetType = entry->second.packet.type();
    } else if (auto named = THChannel::headerString(packet.json(), "type")) {
        packetType = *named;
    }
    const std::size_t limit = limitForType(packetType);
    // `held` never exceeds the cap, so the room left cannot wrap.
    if (added > limit - held) {
        events.peerError("unchunkPacket", key.first,
            "application packet of type {} on channel {} from {} passed {} bytes", CLCLogBudget::cut(packetType, 200),
            channel.channelId(), key.first, limit);
        if (entry != m_channelQueue.end()) {
            drop(entry);
        }
        return { Outcome::OverLimit, std::nullopt };
    }

    // A packet that is whole in one chunk is decoded in place and never
    // held, so it costs no budget.
    if (entry == m_channelQueue.end() && final) {
        ZLPacket single = ZLPacket::packetFromTHPacket(packet);
        if (!single.decode(&m_center)) {
            events.peerError("unchunkPacket", key.first,
                "done recieving but decode of inner packet failed for channel {}", channel.channelId());
            return { Outcome::Undecodable, std::nullopt };
        }
        single.recordInPacketLog(m_center, key.first, ZLPacketDirection::Inbound);
        return { Outcome::Complete, std::move(single) };
    }

    if (m_budget && !m_budget->reserve(key.first, added)) {
        events.peerError("unchunkPacket", key.first,
            "application packets from {} hold {} bytes, more than the {} allowed per peer", key.first,
            m_budget->heldBy(key.first), m_budget->perPeerBytes());
        if (entry != m_channelQueue.end()) {
            drop(entry);
        }
        return { Outcome::OverLimit, std::nullopt };
    }
    if (entry == m_channelQueue.end()) {
        Reassembly started { ZLPacket::packetFromTHPacket(packet), {}, 0 };
        started.pieces.push_back(std::move(started.packet.innerPacket()));
        started.packet.innerPacket().clear();
        entry = m_channelQueue.emplace(key, std::move(started)).first;
    } else {
        append(entry->second, packet.body());
    }
    entry->second.size += added;
    m_pendingBytes += added;

    if (!final) {
        return { Outcome::Pending, std::nullopt };
    }
    // Taken out before decoding: whatever the outcome, the entry is done
    // and its bytes go back to the budget.
    const std::size_t total = entry->second.size;
    Reassembly complete = std::move(entry->second);
    if (m_budget) {
        m_budget->release(key.first, total);
    }
    m_pendingBytes -= total;
    m_channelQueue.erase(entry);
    const bool decoded = complete.packet.decodePieces(complete.pieces, &m_center);
    // The pieces go before the packet is handed on: a large body is then
    // held once, not twice, from here on.
    complete.pieces = {};
    if (!decoded) {
        events.peerError("unchunkPacket", key.first, "done recieving but decode of inner packet failed for channel {}",
            channel.channelId());
        return { Outcome::Undecodable, std::nullopt };
    }
    complete.packet.recordInPacketLog(m_center, key.first, ZLPacketDirection::Inbound);
    return { Outcome::Complete, std::move(complete.packet) };
}

void ZLPacketQueue::forgetChannel(const THChannel& channel)
{
    ZLEventSource events(m_center, "ZLPacketQueue", this);
    events.methodCall("forgetChannel");
    auto entry = m_channelQueue.find(keyFor(channel));
    if (entry != m_channelQueue.end()) {
        drop(entry);
    }
}
