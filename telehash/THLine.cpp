#include "THLine.h"

#include "THChannel.h"
#include "THHex.h"
#include "THIdentity.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "THUnreliableChannel.h"
#include "cipher/THCipherSet.h"
#include "cipher/THCipherSetLineInfo.h"
#include "control/THLinkHandler.h"
#include "control/THPathHandler.h"
#include "transport/THPath.h"

#include <algorithm>

namespace {

constexpr std::size_t lineIdLength = 16;
// Room for what sealing adds to an inner packet besides its body: the IV or
// nonce, the tag and a channel header, so that a datagram is allocated once.
constexpr std::size_t kSealRoomBytes = 192;

std::string hashnameOf(const std::shared_ptr<THIdentity>& identity)
{
    return identity ? identity->hashname() : std::string("(nobody)");
}

// Header keys a packet may carry and still count as "holding only c" for the
// spurious-packet rule.
bool holdsOnlyChannelId(const THPacketHeader& header)
{
    return header.size() == 1 && header.contains("c");
}

} // namespace

THLine::THLine(THNodeContext& context)
    : m_context(context)
    , m_contextHandle(context.handle())
    , m_lastActivity(context.clock().wallSeconds())
{
    // Raw `this` is safe: the destructor and close() cancel the timer, and the
    // callback takes a strong reference before doing anything.
    m_pingTimer = context.scheduler().startRepeatingTimer(kPingIntervalMillis, [this] { onPingTimer(); });
}

THLine::~THLine()
{
    stopPingTimer();
}

void THLine::stopPingTimer()
{
    if (m_pingTimer != THNoTimer) {
        // Once the context is gone its scheduler, and the timer, are too.
        if (m_contextHandle) {
            m_context.scheduler().cancelTimer(m_pingTimer);
        }
        m_pingTimer = THNoTimer;
    }
}

void THLine::onPingTimer()
{
    auto self = weak_from_this().lock();
    if (!self) {
        return;
    }
    THLinkHandler::pingLink(*this);
}

void THLine::setOutLineId(std::string id)
{
    m_outLineId = std::move(id);
    // Decoded once here rather than for every packet sent; always exactly
    // the wire's 16 bytes (zero-filled if the id was short or malformed).
    m_outLineIdBytes = dataFromHexString(m_outLineId);
    m_outLineIdBytes.resize(lineIdLength, 0);
}

void THLine::setLastInActivity(std::int64_t seconds)
{
    m_lastInActivity = seconds;
    m_lastInMonotonic = m_context.clock().monotonicMillis();
}

void THLine::handleOpen(const THPacket& innerOpen)
{
    const auto& json = innerOpen.json();
    if (auto line = json.find("line"); line != json.end() && line->is_string()) {
        auto outLineId = line->get<std::string>();
        m_outLineIdChanged = !m_outLineId.empty() && outLineId != m_outLineId;
        setOutLineId(std::move(outLineId));
    }
    if (auto at = json.find("at"); at != json.end() && at->is_number_unsigned()) {
        m_createdAt = at->get<std::uint64_t>();
    }
    setLastInActivity(m_context.clock().wallSeconds());
}

void THLine::sendOpen()
{
    if (m_closed || !m_contextHandle) {
        return;
    }
    sendOpen(openPaths());
}

void THLine::sendOpen(const std::vector<std::shared_ptr<THPath>>& paths)
{
    if (m_closed) {
        return;
    }
    m_lastOutActivity = m_context.clock().wallSeconds();
    THSwitch& thSwitch = m_context.defaultSwitch();
    if (!m_cachedOpen) {
        m_cachedOpen = thSwitch.generateOpen(*this);
        if (!m_cachedOpen) {
            return;
        }
    }
    if (!m_toIdentity) {
        return;
    }
    CLCLogger& logger = m_context.defaultLogger();
    for (const auto& path : paths) {
        CLCLog(
            logger, CLCLevel::Info, "Sending open on {} to {}", path->information().dump(), m_toIdentity->hashname());
        path->sendPacket(*m_cachedOpen);
    }
    if (m_toIdentity->relay()) {
        thSwitch.sendThroughRelay(*m_toIdentity, *m_cachedOpen);
    }
}

bool THLine::takeOpenFanOut()
{
    return m_openFanOuts.take(m_context.clock().monotonicMillis());
}

std::vector<std::shared_ptr<THPath>> THLine::openPaths()
{
    std::vector<std::shared_ptr<THPath>> targets;
    if (!m_toIdentity) {
        return targets;
    }
    // The peer names its paths itself: every newer open of its own would
    // otherwise make us send to each of them. The active path has carried
    // the peer's own datagrams and always gets the open; the rest get it a
    // few at a time, a few times per window.
    const auto& active = m_toIdentity->activePath();
    if (active) {
        targets.push_back(active);
    }
    // Copy: a path list is peer-fed and sending must not see it change.
    auto paths = m_toIdentity->availablePaths();
    bool others = std::any_of(paths.begin(), paths.end(),
        [&active](const std::shared_ptr<THPath>& path) { return !active || !path->isSamePath(*active); });
    if (!others || !takeOpenFanOut()) {
        return targets;
    }
    for (auto it = paths.rbegin(); it != paths.rend() && targets.size() < kMaxOpenPaths; ++it) {
        if (!active || !(*it)->isSamePath(*active)) {
            targets.push_back(*it);
        }
    }
    return targets;
}

void THLine::openLine()
{
    if (m_closed || !m_toIdentity) {
        return;
    }
    // Channel-id base: the side with the higher hashname hands out odd ids,
    // the other even ones, so the two never pick the same id.
    const auto& local = m_context.localIdentity();
    std::string localHashname = local ? local->hashname() : std::string();
    std::uint64_t base = m_toIdentity->hashname() < localHashname ? 1 : 2;
    // A re-key while channels of ours are still open must not hand out their
    // ids again: continue above the highest one in use.
    std::uint64_t next = base;
    for (const auto& [id, channel] : m_toIdentity->channels()) {
        if (id % 2 == base % 2 && id > next) {
            next = id;
        }
    }
    if (m_channelIdParity == base && m_nextChannelId > next && !m_toIdentity->channels().empty()) {
        next = m_nextChannelId;
    }
    m_channelIdParity = base;
    m_nextChannelId = next;

    if (m_cipherSetInfo && m_cipherSetInfo->cipherSet()) {
        m_cipherSetInfo->cipherSet()->finalizeLineKeys(m_context, *this);
    }

    // Reliable channels not yet open resend what they hold now that keys exist.
    std::vector<std::shared_ptr<THReliableChannel>> reliable;
    for (const auto& [id, channel] : m_toIdentity->channels()) {
        if (channel->isReliable() && channel->state() != THChannelState::Open) {
            reliable.push_back(std::static_pointer_cast<THReliableChannel>(channel));
        }
    }
    m_isOpen = true;
    for (const auto& channel : reliable) {
        channel->flushOut();
    }
}

std::uint64_t THLine::nextChannelId()
{
    if (m_nextChannelId > kMaxChannelId - 2) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Warning, "No channel ids left on the line to {}",
            hashnameOf(m_toIdentity));
        return 0;
    }
    m_nextChannelId += 2;
    return m_nextChannelId;
}

bool THLine::isOwnChannelId(std::uint64_t channelId) const
{
    return m_channelIdParity != 0 && channelId != 0 && channelId % 2 == m_channelIdParity % 2;
}

bool THLine::isPeersChannelId(std::uint64_t channelId) const
{
    return m_channelIdParity != 0 && channelId != 0 && channelId % 2 != m_channelIdParity % 2;
}

void THLine::addChannelHandler(std::shared_ptr<THChannelDelegate> handler)
{
    if (handler) {
        m_channelHandlers.push_back(std::move(handler));
    }
}

void THLine::removeChannelHandler(const std::shared_ptr<THChannelDelegate>& handler)
{
    std::erase(m_channelHandlers, handler);
}

void THLine::addLinkAlias(std::uint64_t channelId)
{
    if (m_linkAliases.size() < kMaxLinkAliases) {
        m_linkAliases.insert(channelId);
    }
}

void THLine::handlePacket(THPacket packet)
{
    handleLinePacket(packet.body(), packet.returnPath());
}

void THLine::handleLinePacket(THMutableByteView body, const std::shared_ptr<THPath>& returnPath)
{
    if (m_closed || !m_isOpen || !m_cipherSetInfo) {
        return;
    }
    // Keep the line alive while its packet is handled: a packet may reset the
    // peer, which drops the line.
    auto self = shared_from_this();
    auto peer = m_toIdentity;
    CLCLogger& logger = m_context.defaultLogger();
    std::int64_t now = m_context.clock().wallSeconds();
    std::uint64_t wireBytes = body.size();

    THMutableByteView plaintext = m_cipherSetInfo->decryptLinePacketInPlace(body);
    std::optional<THPacket> inner;
    if (!plaintext.empty()) {
        inner = THPacket::packetData(logger, THByteView(plaintext));
    }
    if (!inner || !inner->hasJson()) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Warning,
            "Unexpected or unparseable inner packet on line from {}", hashnameOf(peer));
        return;
    }
    // Only an authentic packet proves the line alive.
    setLastInActivity(now);
    m_lastActivity = now;
    inner->setReturnPath(returnPath);
    // Sizes only: the header and body are the peer's plaintext.
    if (logger.passes(CLCLevel::Debug)) {
        CLCLog(logger, CLCLevel::Debug, "Line from {} line id {} handling {} byte packet: {} byte header, {} byte body",
            hashnameOf(peer), m_outLineId, wireBytes, inner->jsonLength(), inner->body().size());
    }

    auto channelId = inner->header().unsignedValue("c");
    if (!channelId || *channelId == 0) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Warning,
            "Why is there a packet with no channel id from {}", hashnameOf(peer));
        return;
    }
    if (!peer) {
        return;
    }
    dispatch(peer, *inner, *channelId);
}

void THLine::dispatch(const std::shared_ptr<THIdentity>& peer, const THPacket& inner, std::uint64_t channelId)
{
    CLCLogger& logger = m_context.defaultLogger();
    THSwitch& thSwitch = m_context.defaultSwitch();
    // Read field by field: building the header as a JSON object would cost
    // more than the rest of handing the packet on.
    const THPacketHeader& header = inner.header();

    std::optional<std::string> type;
    if (header.contains("type")) {
        type = header.stringValue("type");
        if (!type) {
            CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Info,
                "Dropping a packet with a malformed type from {}", peer->hashname());
            return;
        }
    }
    bool hasSeqKey = header.contains("seq");
    auto seq = header.unsignedValue("seq");
    if (hasSeqKey && !seq) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Info, "Dropping a packet with a malformed seq from {}",
            peer->hashname());
        return;
    }

    auto& channels = peer->channels();
    auto found = channels.find(channelId);
    std::shared_ptr<THChannel> channel = found == channels.end() ? nullptr : found->second;

    // Ids of our numbering are ours to hand out: a packet on one we do not
    // know (a channel we closed, or a peer probing) opens nothing and is not
    // answered, or the peer could make us reflect "err" packets at will.
    if (!channel && isOwnChannelId(channelId) && !isLinkAlias(channelId)) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Debug,
            "Dropping a packet for unknown channel {} of our numbering from {}", channelId, peer->hashname());
        return;
    }
    // Rule 1: seek is refused.
    if (type == "seek") {
        THPacket answer(nlohmann::json { { "err", "seek no longer supported" }, { "c", channelId } });
        sendErrorAnswer(*peer, answer);
        return;
    }
    // Rule 2: a new link.
    if (type == "link" && !channel) {
        THLinkHandler::acceptLink(*this, inner, channelId);
        return;
    }
    // Rules 3, 4: introductions and relays.
    if (type == "peer" || type == "connect") {
        thSwitch.handleRelayRequest(*this, inner, channelId);
        return;
    }
    // Rule 5: a path offer.
    if (type == "path" && !channel) {
        THPathHandler::handlePath(*this, inner, channelId);
        return;
    }
    // Rule 6: a known channel (or the peer's id of our link).
    if (!channel && isLinkAlias(channelId)) {
        channel = peer->channelForType("link");
    }
    if (channel) {
        if (seq && *seq == 0 && channel->state() == THChannelState::Opening
            && channel->direction() == THChannelDirection::Outbound) {
            auto ack = header.unsignedValue("ack");
            if (!header.contains("ack") || (ack && *ack == 0)) {
                channel->setState(THChannelState::Open);
            }
        }
        channel->handlePacket(inner);
        return;
    }
    bool hasEndOrErr = header.contains("end") || header.contains("err");
    if (!type) {
        // A sequenced packet on a new id of the peer's numbering is a reliable
        // channel whose first packet (the one with the type) was lost or is
        // late: take it in, the channel asks for the rest.
        if (seq && isPeersChannelId(channelId) && !header.contains("err")) {
            makeInboundChannel(peer, inner, channelId, true);
            return;
        }
        // Rule 7.
        if (hasEndOrErr || holdsOnlyChannelId(header)) {
            CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Warning,
                "received a spurious packet ({} keys) for a non-existant channel {}, ignoring", header.size(),
                channelId);
            return;
        }
        // Rule 8.
        THPacket answer(nlohmann::json { { "err", "Unknown channel packet type." }, { "c", channelId } });
        sendErrorAnswer(*peer, answer);
        return;
    }
    // Rule 9.
    makeInboundChannel(peer, inner, channelId, seq.has_value());
}

void THLine::sendErrorAnswer(THIdentity& peer, const THPacket& answer)
{
    // Each costs a datagram; a peer sending nothing but mistakes gets a few.
    if (!m_errorAnswers.take(m_context.clock().monotonicMillis())) {
        CLCLogLimited(m_context.peerLog(), m_context.defaultLogger(), CLCLevel::Info,
            "Not answering more mistakes of {} this second", peer.hashname());
        return;
    }
    peer.sendPacket(answer);
}

void THLine::makeInboundChannel(
    const std::shared_ptr<THIdentity>& peer, const THPacket& inner, std::uint64_t channelId, bool reliable)
{
    CLCLogger& logger = m_context.defaultLogger();
    if (peer->channels().size() >= kMaxChannelsPerPeer) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Warning,
            "Too many channels from {}; dropping a packet for new channel {}", peer->hashname(), channelId);
        return;
    }
    THSwitch& thSwitch = m_context.defaultSwitch();
    auto self = shared_from_this();
    if (reliable) {
        auto channel = THReliableChannel::makeInbound(peer, channelId);
        channel->setLine(self);
        peer->channels()[channelId] = channel;
        THNodeContext* context = &m_context;
        channel->setReadyHandler([context](THReliableChannel& ready, const THPacket& firstPacket) {
            context->defaultSwitch().notifyChannelReady(
                std::static_pointer_cast<THChannel>(ready.shared_from_this()), THChannelKind::Reliable, firstPacket);
        });
        channel->handlePacket(inner);
        return;
    }
    auto channel = std::make_shared<THUnreliableChannel>(peer);
    channel->setLine(self);
    channel->setChannelId(channelId);
    channel->setDirection(THChannelDirection::Inbound);
    if (auto type = inner.header().stringValue("type")) {
        channel->setType(*type);
    }
    peer->channels()[channelId] = channel;
    // Opening: the first packet is recorded, not delivered; the delegate gets
    // it through channelReady.
    channel->handlePacket(inner);
    if (channel->state() != THChannelState::Opening) {
        // The first packet ended or failed the channel already.
        return;
    }
    channel->setState(THChannelState::Open);
    thSwitch.notifyChannelReady(channel, THChannelKind::Unreliable, inner);
}

void THLine::sendPacket(const THPacket& packet, std::shared_ptr<THPath> path)
{
    if (!m_contextHandle) {
        return;
    }
    CLCLogger& logger = m_context.defaultLogger();
    if (m_closed) {
        CLCLog(logger, CLCLevel::Debug, "Dropping a packet on a closed line to {}", hashnameOf(m_toIdentity));
        return;
    }
    m_lastOutActivity = m_context.clock().wallSeconds();
    if (m_lastInMonotonic != 0) {
        std::int64_t since = m_context.clock().monotonicMillis() - m_lastInMonotonic;
        if (since > kStaleMillis) {
            CLCLog(logger, CLCLevel::Warning, "line is stale, last inbound activity {} seconds ago", since / 1000);
        }
    }
    if (logger.passes(CLCLevel::Debug)) {
        CLCLog(logger, CLCLevel::Debug, "Sending {} header keys, {} byte body to {}", packet.header().size(),
            packet.body().size(), hashnameOf(m_toIdentity));
    }
    // The datagram is built in one buffer: an empty header length (a line
    // packet), the line id, then the sealed inner packet written in place.
    // The buffer is the switch's, reused from datagram to datagram.
    THSwitch& thSwitch = m_context.defaultSwitch();
    THBytes datagram = thSwitch.takeDatagramBuffer();
    struct GiveBack
    {
        THSwitch& owner;
        THBytes& datagram;
        ~GiveBack() { owner.giveBackDatagramBuffer(std::move(datagram)); }
    } giveBack { thSwitch, datagram };
    datagram.clear();
    datagram.reserve(2 + lineIdLength + packet.body().size() + kSealRoomBytes);
    datagram.resize(2 + m_outLineIdBytes.size());
    std::copy(m_outLineIdBytes.begin(), m_outLineIdBytes.end(), datagram.begin() + 2);
    if (!m_isOpen || !m_cipherSetInfo || !m_cipherSetInfo->appendEncryptedLinePacket(m_context, packet, datagram)) {
        CLCLog(logger, CLCLevel::Warning, "**** We couldn't encrypt a line packet to {}", hashnameOf(m_toIdentity));
        return;
    }

    if (!path && m_toIdentity) {
        path = m_toIdentity->activePath();
    }
    if (path) {
        path->sendDatagram(datagram);
        return;
    }
    if (m_toIdentity && m_toIdentity->relay()) {
        THPacket linePacket;
        linePacket.setJson(std::nullopt);
        linePacket.setBody(THBytes(datagram.begin() + 2, datagram.end()));
        if (thSwitch.sendThroughRelay(*m_toIdentity, linePacket)) {
            return;
        }
    }
    CLCLog(logger, CLCLevel::Warning, "no path or relay available on line to {}, attempting a re-open",
        hashnameOf(m_toIdentity));
    if (m_toIdentity) {
        thSwitch.openLine(m_toIdentity);
    }
}

void THLine::close()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_isOpen = false;
    stopPingTimer();
    m_channelHandlers.clear();
    m_linkAliases.clear();
    auto self = weak_from_this().lock();
    if (self && m_contextHandle) {
        m_context.defaultSwitch().closeLine(self);
    }
}
