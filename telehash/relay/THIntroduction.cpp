#include "THIntroduction.h"

#include "THHex.h"
#include "THIdentity.h"
#include "THIdentityParts.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THPeerRelay.h"
#include "THRelay.h"
#include "THRelayForwarding.h"
#include "THSwitch.h"
#include "THUnreliableChannel.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "control/THPathHandler.h"
#include "transport/THIPV4Path.h"
#include "transport/THTransport.h"

namespace {

constexpr std::size_t kHashnameDigits = 64;

// "from" as parts, well-formed (THIdentityParts); anything else yields
// nothing.
std::optional<THParts> partsFrom(const nlohmann::json& header)
{
    auto from = header.find("from");
    if (from == header.end()) {
        return std::nullopt;
    }
    return THIdentityParts::fromJson(*from);
}

std::shared_ptr<THCipherSet> publicKeyFor(const std::string& csid, const THBytes& body)
{
    if (body.empty() || body.size() > THIntroduction::kMaxKeyBytes) {
        return nullptr;
    }
    if (csid == "3a") {
        return THCipherSet3a::initWithPublicKey(body);
    }
    if (csid == "2a") {
        return THCipherSet2a::initWithPublicKey(body);
    }
    return nullptr;
}

// The requester's key in a connect, as the cipher set whose fingerprint in
// "from" it matches. The requester sends the key of the set it suggests for
// us, which need not be its highest (a node holding 2a and 3a offers 2a), so
// the known sets named in "from" are tried highest first and a key counts
// only when it is exactly that part.
std::shared_ptr<THCipherSet> keyMatchingParts(const THParts& parts, const THBytes& body)
{
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        auto key = publicKeyFor(part->first, body);
        if (key && hexString(key->fingerprint()) == part->second) {
            return key;
        }
    }
    return nullptr;
}

// A live line, or an attempt of ours under way: a connect must not tear
// either down (anyone can send one).
bool hasLiveLine(THNodeContext& context, THIdentity& identity)
{
    const auto& line = identity.currentLine();
    if (!line || line->isClosed()) {
        return false;
    }
    if (!line->isOpen()) {
        return context.defaultSwitch().hasPendingLine(identity.hashname());
    }
    std::int64_t lastIn = line->lastInMonotonicMillis();
    return lastIn != 0 && context.clock().monotonicMillis() - lastIn < THIntroduction::kLiveLineMillis;
}

} // namespace

nlohmann::json THIntroduction::sanitizedPaths(const nlohmann::json& paths, std::size_t limit)
{
    nlohmann::json result = nlohmann::json::array();
    if (!paths.is_array()) {
        return result;
    }
    for (const auto& entry : paths) {
        if (result.size() >= limit) {
            break;
        }
        if (!entry.is_object()) {
            continue;
        }
        auto type = entry.find("type");
        auto ip = entry.find("ip");
        auto port = entry.find("port");
        if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != "ipv4"
            || ip == entry.end() || !ip->is_string() || port == entry.end() || !port->is_number_unsigned()) {
            continue;
        }
        auto portNumber = port->get<std::uint64_t>();
        if (portNumber > 65535) {
            continue;
        }
        const auto& text = ip->get_ref<const std::string&>();
        if (!THIPV4Path::addressTo(text, static_cast<std::uint32_t>(portNumber))) {
            continue;
        }
        result.push_back({ { "type", "ipv4" }, { "ip", text }, { "port", portNumber } });
    }
    return result;
}

void THIntroduction::handlePeerRequest(THLine& line, const THPacket& request, std::uint64_t channelId)
{
    THNodeContext& context = line.context();
    CLCLogger& logger = context.defaultLogger();
    THSwitch& thSwitch = context.defaultSwitch();
    auto requester = line.toIdentity();
    if (!requester) {
        return;
    }
    const auto& header = request.json();
    auto peer = THChannel::headerString(header, "peer");
    if (!peer || !isLowerHexString(*peer, kHashnameDigits)) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Info,
            "Dropping a peer request without a valid hashname from {}", requester->hashname());
        return;
    }
    CLCLog(logger, CLCLevel::Info, "peer request to {} on {}", *peer, requester->hashname());
    if (const auto& local = context.localIdentity(); local && *peer == local->hashname()) {
        CLCLog(logger, CLCLevel::Info, "Dropping a peer request for our own hashname from {}", requester->hashname());
        return;
    }
    // The id is the requester's own channel to us: one of its numbering that
    // is not in use, so a request cannot take over one of our channels.
    if (!line.isPeersChannelId(channelId) || requester->channels().count(channelId)) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Info, "Dropping a peer request on channel {} in use from {}",
            channelId, requester->hashname());
        return;
    }
    auto targetLine = thSwitch.lineToHashname(*peer);
    auto target = targetLine ? targetLine->toIdentity() : nullptr;
    if (!target || target->hashname() == requester->hashname() || !targetLine->isOpen()) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Warning, "unable to establish line for peer request");
        return;
    }
    if (request.body().empty() || request.body().size() > kMaxKeyBytes) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Info, "Dropping a peer request with a {} byte key from {}",
            request.body().size(), requester->hashname());
        return;
    }
    if (!thSwitch.relayForwarding().admit(requester->hashname(), *peer)) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Warning,
            "Too many relays for {}; refusing its peer request to {}", requester->hashname(), *peer);
        return;
    }

    nlohmann::json connectHeader { { "type", "connect" }, { "from", requester->parts() } };
    if (auto paths = header.find("paths"); paths != header.end() && paths->is_array()) {
        connectHeader["paths"] = sanitizedPaths(*paths, THPathHandler::kMaxOfferedPaths);
    }
    THPacket connect(std::move(connectHeader));
    connect.setBody(request.body());

    auto forwarder = std::make_shared<THPeerRelay>(context, requester->hashname(), *peer);
    auto peerChannel = std::make_shared<THUnreliableChannel>(requester);
    peerChannel->setChannelId(channelId);
    peerChannel->setType("peer");
    peerChannel->setDirection(THChannelDirection::Inbound);
    peerChannel->setDelegate(forwarder);
    auto connectChannel = std::make_shared<THUnreliableChannel>(target);
    connectChannel->setType("connect");
    connectChannel->setDelegate(forwarder);
    forwarder->setChannels(peerChannel, connectChannel);
    thSwitch.relayForwarding().add(forwarder);

    thSwitch.openChannel(peerChannel, std::nullopt);
    thSwitch.openChannel(connectChannel, std::move(connect));
}

void THIntroduction::handleConnect(THLine& line, const THPacket& connect, std::uint64_t channelId)
{
    THNodeContext& context = line.context();
    CLCLogger& logger = context.defaultLogger();
    THSwitch& thSwitch = context.defaultSwitch();
    auto introducer = line.toIdentity();
    if (!introducer) {
        return;
    }
    if (!line.isPeersChannelId(channelId) || introducer->channels().count(channelId)) {
        // A duplicate of a connect we took, or an id that is not the
        // introducer's to give.
        CLCLog(logger, CLCLevel::Debug, "Ignoring a connect on channel {} in use from {}", channelId,
            introducer->hashname());
        return;
    }
    if (!thSwitch.connectBudget().admit(introducer->hashname(), context.clock().monotonicMillis())) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Warning, "Too many connects; dropping one from {}",
            introducer->hashname());
        return;
    }
    const auto& header = connect.json();
    std::shared_ptr<THIdentity> requester;
    std::optional<THParts> parts = partsFrom(header);
    const auto& local = context.localIdentity();
    if (parts && local && THIdentity::hashnameForParts(*parts) == local->hashname()) {
        // Decided by hashname before any key work: we are never introduced
        // to ourselves, whichever object might carry our name.
        CLCLog(logger, CLCLevel::Info, "Refusing a connect that names our own hashname via {}", introducer->hashname());
        parts.reset();
    }
    if (parts) {
        if (auto key = keyMatchingParts(*parts, connect.body())) {
            requester = context.identities().identityFromParts(*parts, key);
        }
    }
    if (!requester || requester->hashname() == introducer->hashname()) {
        THPacket end(nlohmann::json { { "end", true }, { "c", channelId } });
        line.sendPacket(end);
        return;
    }
    CLCLog(logger, CLCLevel::Info, "connect received for {} via {}", requester->hashname(), introducer->hashname());

    const bool live = hasLiveLine(context, *requester);
    // Our own request for this peer may be waiting at the same moment (both
    // sides asked the seed for each other). Its relay and line attempt stay:
    // closing our request channel would make the seed end the channel the
    // peer was just handed for us, and each side would tear down the other's
    // way in. The connect channel joins that relay instead and our open goes
    // out at once.
    auto waiting = live ? nullptr : requester->relay();
    if (waiting && !(thSwitch.isOpeningLine(*requester) && waiting->peerChannel())) {
        waiting = nullptr;
    }
    if (!live && !waiting) {
        // A fresh introduction replaces whatever this side had.
        if (auto current = requester->currentLine()) {
            current->close();
        }
        requester->closeChannels();
        requester->forgetPaths();
        if (auto relay = requester->relay()) {
            relay->closeChannels();
            requester->setRelay(nullptr);
        }
    }

    const auto& returnPath = connect.returnPath();
    THTransport* transport
        = returnPath && returnPath->transport() ? returnPath->transport() : thSwitch.transport("ipv4");
    std::vector<std::shared_ptr<THPath>> hints;
    if (auto paths = header.find("paths"); paths != header.end()) {
        hints = THPathHandler::addOfferedPaths(*requester, transport, *paths, logger);
    }
    if (header.contains("bridge") && returnPath) {
        context.logSink().write(CLCLevel::Notice, "adding bridge on " + returnPath->information().dump());
        returnPath->setIsBridge(true);
        requester->addPath(returnPath);
        if (!requester->activePath()) {
            CLCLog(logger, CLCLevel::Debug, "assigning bridge path to {}", requester->hashname());
            requester->setActivePath(returnPath);
        }
    }

    auto channel = std::make_shared<THUnreliableChannel>(introducer);
    channel->setChannelId(channelId);
    channel->setType("connect");
    channel->setDirection(THChannelDirection::Inbound);
    auto relay = live ? requester->relay() : waiting;
    if (waiting) {
        relay->addChannel(channel);
    } else if (live) {
        // Kept as another way to the peer, not sent on: it takes over only by
        // delivering the peer's own accepted open.
        if (!relay) {
            relay = std::make_shared<THRelay>(context, requester);
            relay->setRelayIdentity(introducer);
            relay->setRelayedPath(returnPath);
            requester->setRelay(relay);
        }
        relay->addChannel(channel);
    } else {
        relay = std::make_shared<THRelay>(context, requester);
        relay->setPeerChannel(channel);
        relay->setRelayIdentity(introducer);
        relay->setRelayedPath(returnPath);
        requester->setRelay(relay);
    }
    thSwitch.openChannel(channel, std::nullopt);

    if (waiting) {
        thSwitch.answerIntroduction(requester);
        return;
    }
    if (!live) {
        thSwitch.openLine(requester);
        return;
    }
    // The peer may really have restarted (then it has no line and waits for
    // our open) or this connect is forged: either way only our open goes
    // out, to the offered paths and back through this introducer. A peer
    // that restarted answers with its newer open and the line re-keys.
    CLCLog(logger, CLCLevel::Info, "connect for {} while its line is live; offering our open instead of resetting",
        requester->hashname());
    const auto& current = requester->currentLine();
    if (current && current->cachedOpen()) {
        // The offered paths are the introducer's word only: a few of them,
        // as often as any other fan-out of this line's open.
        if (!hints.empty() && current->takeOpenFanOut()) {
            for (std::size_t i = 0; i < hints.size() && i + 1 < THLine::kMaxOpenPaths; ++i) {
                hints[i]->sendPacket(*current->cachedOpen());
            }
        }
        relay->sendPacketOn(*channel, *current->cachedOpen());
    }
}
