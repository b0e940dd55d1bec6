#include "THLinkHandler.h"

#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "THUnreliableChannel.h"

THLinkHandler::THLinkHandler(const std::shared_ptr<THLine>& line)
    : m_line(line)
{
}

void THLinkHandler::establishLink(THLine& line)
{
    auto peer = line.toIdentity();
    auto self = line.weak_from_this().lock();
    if (!peer || !self || line.isClosed()) {
        return;
    }
    THNodeContext& context = line.context();
    THPacket packet(nlohmann::json { { "seed", true }, { "see", nlohmann::json::array() } });
    if (auto link = peer->channelForType("link")) {
        link->setDelegate(std::make_shared<THLinkHandler>(self));
        link->sendPacket(std::move(packet));
        return;
    }
    auto link = std::make_shared<THUnreliableChannel>(peer);
    link->setType("link");
    link->setDelegate(std::make_shared<THLinkHandler>(self));
    packet.json()["type"] = "link";
    line.setLinkCreatedMonotonicMillis(context.clock().monotonicMillis());
    context.defaultSwitch().openChannel(link, std::move(packet));
}

void THLinkHandler::acceptLink(THLine& line, const THPacket& packet, std::uint64_t channelId)
{
    auto peer = line.toIdentity();
    auto self = line.weak_from_this().lock();
    if (!peer || !self) {
        return;
    }
    THNodeContext& context = line.context();
    if (auto existing = peer->channelForType("link")) {
        if (existing->direction() == THChannelDirection::Outbound) {
            // Both sides started a link at once. Keep ours (the peer may keep
            // its own too) and take the peer's id as another name for it, so
            // link packets on either id prove the line alive and nothing is
            // answered.
            line.addLinkAlias(channelId);
            existing->handlePacket(packet);
            return;
        }
        // The peer started a new link: its previous one is gone on its side.
        // The old entry leaves the table without sending anything.
        auto& channels = peer->channels();
        if (auto found = channels.find(existing->channelId()); found != channels.end() && found->second == existing) {
            channels.erase(found);
        }
    }
    auto link = std::make_shared<THUnreliableChannel>(peer);
    link->setChannelId(channelId);
    link->setType("link");
    link->setDirection(THChannelDirection::Inbound);
    link->setDelegate(std::make_shared<THLinkHandler>(self));
    line.setLinkCreatedMonotonicMillis(context.clock().monotonicMillis());
    context.defaultSwitch().channelLineFirstPacket(link, self, std::nullopt);
    link->handlePacket(packet);
    // Answered once, so the side that started the link hears it within one
    // round trip instead of at our first periodic ping 25 s from now.
    if (link->state() == THChannelState::Open) {
        link->sendPacket(THPacket(nlohmann::json { { "seed", true } }));
    }
}

void THLinkHandler::pingLink(THLine& line)
{
    auto peer = line.toIdentity();
    auto self = line.weak_from_this().lock();
    if (!peer || !self || line.isClosed()) {
        return;
    }
    THNodeContext& context = line.context();
    CLCLogger& logger = context.defaultLogger();
    if (peer->currentLine() != self) {
        // An abandoned line (replaced, or never finished): it must neither
        // ping nor reset the peer on behalf of the line now in use.
        line.close();
        return;
    }
    if (!line.isOpen()) {
        return;
    }
    auto link = peer->channelForType("link");
    if (!link) {
        CLCLog(
            logger, CLCLevel::Debug, "link channel missing {} within pingLink, resetting identity", peer->hashname());
        peer->reset();
        return;
    }
    // Any authentic packet on the line counts, not only link packets: a peer
    // busy sending data must not be reset because its pings were lost.
    std::int64_t now = context.clock().monotonicMillis();
    std::int64_t lastIn = line.lastInMonotonicMillis();
    bool heard = lastIn != 0 && now < lastIn + kDeadLinkMillis;
    bool young = now <= line.linkCreatedMonotonicMillis() + kLinkGraceMillis;
    if (heard || young) {
        if (peer->activePath() || context.defaultSwitch().relayHasPeerChannel(*peer)) {
            link->sendPacket(THPacket(nlohmann::json { { "seed", true } }));
        } else {
            CLCLog(logger, CLCLevel::Warning, "no path or relay available for pingLines to {}, attempting a re-open",
                peer->hashname());
            line.sendOpen();
        }
        return;
    }
    if (lastIn != 0) {
        CLCLog(logger, CLCLevel::Warning, "line inactive for {} (in duration {}), removing link channel",
            peer->hashname(), (now - lastIn) / 1000);
    } else {
        CLCLog(logger, CLCLevel::Warning, "line inactive for {} (no prior inbound activity), removing link channel",
            peer->hashname());
    }
    auto& channels = peer->channels();
    if (auto found = channels.find(link->channelId()); found != channels.end() && found->second == link) {
        channels.erase(found);
    }
    line.clearLinkAliases();
    peer->reset();
    if (peer->isSeed()) {
        // A seed keeps its keys and paths: open a fresh line at once rather
        // than at the next seed round, since every introduction goes through
        // it (a NAT that rebound our port silently kills all our lines).
        context.defaultSwitch().openLine(peer);
    }
}

bool THLinkHandler::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    auto line = m_line.lock();
    auto peer = channel.toIdentity();
    if (!line || !peer) {
        return true;
    }
    THSwitch& thSwitch = line->context().defaultSwitch();
    if (thSwitch.status() != THSwitchStatus::Online) {
        thSwitch.updateStatus(THSwitchStatus::Online);
    }
    const auto& header = packet.json();
    if (auto bridge = header.find("bridge"); bridge != header.end()) {
        // Kept for inspection only; a bounded array keeps a hostile peer from
        // parking arbitrary JSON here.
        if (bridge->is_array() && bridge->size() <= kMaxBridgeEntries) {
            peer->setAvailableBridges(*bridge);
            thSwitch.addPotentialBridge(*bridge);
        }
    }
    return true;
}

void THLinkHandler::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    if (state != THChannelState::Ended && state != THChannelState::Errored) {
        return;
    }
    if (auto line = m_line.lock(); line && channel.toIdentity()) {
        CLCLog(line->context().defaultLogger(), CLCLevel::Warning, "link channel ended for hashname {}",
            channel.toIdentity()->hashname());
    }
}

void THLinkHandler::channelDidFailWithError(THChannel& channel, const THChannelError& error)
{
    if (auto line = m_line.lock(); line && channel.toIdentity()) {
        CLCLogLimited(line->context().peerLog(), line->context().defaultLogger(), CLCLevel::Warning,
            "link channel errored for hashname {} with error: {}", channel.toIdentity()->hashname(),
            CLCLogBudget::cut(error.localizedDescription));
    }
}
