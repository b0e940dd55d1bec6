#include "ZLPacketQueue.h"

#include "THChannel.h"
#include "THIdentity.h"
#include "ZLReassemblyBudget.h"
#include "events/ZLEventSource.h"
#include "log/CLCLogBudget.h"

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

void ZLPacketQueue::drop(std::map<Key, ZLPacket>::iterator entry)
{
    const std::size_t held = entry->second.innerPacket().size();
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
    const std::size_t held = entry != m_channelQueue.end() ? entry->second.innerPacket().size() : 0;
    // The first chunk's type decides the cap: later chunks carry a "type" of
    // their own, but a peer could name a larger type there at will.
    std::string packetType;
    if (entry != m_channelQueue.end()) {
        packetType = entry->second.type();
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
        entry = m_channelQueue.emplace(key, ZLPacket::packetFromTHPacket(packet)).first;
    } else {
        entry->second.appendDataToInnerPacket(packet.body());
    }
    m_pendingBytes += added;

    if (!final) {
        return { Outcome::Pending, std::nullopt };
    }
    // Taken out before decoding: whatever the outcome, the entry is done
    // and its bytes go back to the budget.
    const std::size_t total = entry->second.innerPacket().size();
    ZLPacket complete = std::move(entry->second);
    if (m_budget) {
        m_budget->release(key.first, total);
    }
    m_pendingBytes -= total;
    m_channelQueue.erase(entry);
    if (!complete.decode(&m_center)) {
        events.peerError("unchunkPacket", key.first, "done recieving but decode of inner packet failed for channel {}",
            channel.channelId());
        return { Outcome::Undecodable, std::nullopt };
    }
    return { Outcome::Complete, std::move(complete) };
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
