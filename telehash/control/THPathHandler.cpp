/*
 * Offers our paths to a peer on a channel that a timer closes, answers the peer's own offers, and
 * turns the answers we get into path priorities. Going out, negotiatePath opens the channel and
 * channelHandlePacket takes each answer on it. Coming in, handlePath first learns the offered
 * addresses through addOfferedPaths, then lets answerPaths pick the few that get a reply. Both
 * directions share the peer's path list, and its size is checked before each addition here.
 */
#include "THPathHandler.h"

#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "THUnreliableChannel.h"
#include "control/THPathScope.h"
#include "transport/THPath.h"
#include "transport/THTransport.h"

THPathHandler::THPathHandler(const std::shared_ptr<THLine>& line)
    : m_line(line)
{
}

void THPathHandler::negotiatePath(THLine& line)
{
    auto peer = line.toIdentity();
    auto self = line.weak_from_this().lock();
    THNodeContext& context = line.context();
    const auto& local = context.localIdentity();
    if (!peer || !self || !local || line.isClosed()) {
        return;
    }
    nlohmann::json paths = nlohmann::json::array();
    for (auto& information : local->pathInformationTo(*peer, true)) {
        paths.push_back(std::move(information));
    }
    THPacket offer(nlohmann::json { { "type", "path" }, { "paths", paths } });
    context.defaultLogger().writeSystem(
        CLCLevel::Info, fmt::format("Offering paths {} to {}", paths.dump(), peer->hashname()));

    auto handler = std::make_shared<THPathHandler>(self);
    auto channel = std::make_shared<THUnreliableChannel>(peer);
    channel->setType("path");
    // The delegate is in place before openChannel sends the offer, so the first answer already
    // finds its handler.
    channel->setDelegate(handler);
    THSwitch& thSwitch = context.defaultSwitch();
    thSwitch.openChannel(channel, std::move(offer));
    line.addChannelHandler(handler);

    // The timer holds weak references only, so a pending one does not keep a dropped line or
    // channel alive for the rest of the 10 s. Each is checked separately when it fires, as one may
    // outlive the other.
    std::weak_ptr<THLine> weakLine = self;
    std::weak_ptr<THChannel> weakChannel = channel;
    std::weak_ptr<THPathHandler> weakHandler = handler;
    thSwitch.armTimer(kPathChannelLifeMillis, [&context, weakLine, weakChannel, weakHandler] {
        auto channel = weakChannel.lock();
        if (channel) {
            CLCLog(context.defaultLogger(), CLCLevel::Debug, "THLine removing pathChannel {}", channel->channelId());
        }
        if (auto line = weakLine.lock(); line) {
            line->removeChannelHandler(weakHandler.lock());
        }
        if (channel) {
            channel->close();
        }
    });
}

std::vector<std::shared_ptr<THPath>> THPathHandler::addOfferedPaths(
    THIdentity& peer, THTransport* transport, const nlohmann::json& paths, CLCLogger& logger)
{
    std::vector<std::shared_ptr<THPath>> added;
    if (!transport || !paths.is_array()) {
        return added;
    }
    std::size_t looked = 0;
    for (const auto& entry : paths) {
        // Entries count before they are checked, so junk uses up the allowance too. With 11
        // entries the ninth stops the loop and 3 are logged as ignored; the subtraction cannot
        // wrap, since this point needs at least 9.
        if (++looked > kMaxOfferedPaths) {
            CLCLog(logger, CLCLevel::Info, "Ignoring {} more offered paths from {}", paths.size() - kMaxOfferedPaths,
                peer.hashname());
            break;
        }
        if (!entry.is_object()) {
            continue;
        }
        auto type = entry.find("type");
        if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != "ipv4") {
            continue;
        }
        auto path = transport->pathTo(entry);
        // A path the transport refuses or the peer already has is skipped, so the returned list
        // holds only what is new.
        if (!path || peer.pathMatching(path->information())) {
            continue;
        }
        // Checked again for each entry because the list grows inside this loop. Once it is full no
        // later entry could fit, hence the break.
        if (peer.availablePaths().size() >= kMaxPeerPaths) {
            CLCLog(logger, CLCLevel::Info, "{} already has {} paths; not adding more", peer.hashname(), kMaxPeerPaths);
            break;
        }
        peer.addPath(path);
        added.push_back(std::move(path));
    }
    return added;
}

std::vector<std::shared_ptr<THPath>> THPathHandler::answerPaths(
    const THIdentity& peer, const std::shared_ptr<THPath>& returnPath, const THPathScope& scope)
{
    std::vector<std::shared_ptr<THPath>> targets;
    auto add = [&targets](const std::shared_ptr<THPath>& path) {
        if (!path || targets.size() >= kMaxAnswerPaths) {
            return;
        }
        // The return path is often the active path as well. Skipping the repeat sends one answer
        // there and leaves its slot free: three of the peer's other paths then still fit within
        // the four.
        for (const auto& taken : targets) {
            if (taken->isSamePath(*path)) {
                return;
            }
        }
        targets.push_back(path);
    };
    // The return path and the active path carried the peer's own datagrams;
    // the answer on the return path is the one that tells the peer where we
    // see it from. The known path object is used when there is one, so a
    // bridge keeps its mark.
    if (returnPath) {
        auto known = peer.pathMatching(returnPath->information());
        add(known ? known : returnPath);
    }
    add(peer.activePath());
    const auto& paths = peer.availablePaths();
    for (auto it = paths.rbegin(); it != paths.rend() && targets.size() < kMaxAnswerPaths; ++it) {
        // Unlike the two paths above, these may be known only because the peer named them, so the
        // scope has to agree.
        if (scope.allows(**it)) {
            add(*it);
        }
    }
    return targets;
}

void THPathHandler::handlePath(THLine& line, const THPacket& offer, std::uint64_t channelId)
{
    auto peer = line.toIdentity();
    if (!peer) {
        return;
    }
    THNodeContext& context = line.context();
    CLCLogger& logger = context.defaultLogger();
    // Comes before the offer is read, so an offer that is turned away here adds no paths and does
    // not even get the error answer.
    if (!line.pathOfferAnswers().take(context.clock().monotonicMillis())) {
        CLCLogLimited(context.peerLog(), logger, CLCLevel::Info, "Not answering another path offer from {} so soon",
            peer->hashname());
        return;
    }
    const auto& header = offer.json();
    auto paths = header.find("paths");
    if (paths == header.end() || !paths->is_array()) {
        THPacket answer(nlohmann::json { { "err", "Unknown path channel." }, { "c", channelId } });
        line.sendPacket(answer, offer.returnPath());
        return;
    }
    THTransport* ipv4 = context.defaultSwitch().transport("ipv4");
    // Done before the targets are chosen, so a path learned from this very offer can be answered
    // on if the scope allows it.
    addOfferedPaths(*peer, ipv4, *paths, logger);

    // One answer per path, each naming the path it travels on as we see it,
    // on a few paths only: the offer names them and must not be able to
    // aim our datagrams at addresses of its choosing.
    auto scope = THPathScope::forOffer(offer.returnPath(), context.localIdentity().get(), ipv4);
    THPacket answer(nlohmann::json { { "c", channelId } });
    for (const auto& path : answerPaths(*peer, offer.returnPath(), scope)) {
        // Drops whatever priority the bridge gained from earlier answers in channelHandlePacket.
        if (path->isBridge()) {
            path->setPriority(0);
        }
        // One packet serves all targets; its path is overwritten before each send.
        answer.json()["path"] = path->information();
        line.sendPacket(answer, path);
    }
}

bool THPathHandler::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    auto line = m_line.lock();
    auto peer = channel.toIdentity();
    if (!line || !peer) {
        return true;
    }
    THNodeContext& context = line->context();
    CLCLogger& logger = context.defaultLogger();
    const auto& header = packet.json();
    CLCLogLimited(context.peerLog(), logger, CLCLevel::Info, "received path response ({} header keys) from {}",
        header.size(), peer->hashname());

    // Where the peer sees us: believed only as THExternalPaths rules.
    if (auto seen = header.find("path"); seen != header.end() && seen->is_object()) {
        context.defaultSwitch().externalPaths().report(*peer, *seen);
    }

    const auto& returnPath = packet.returnPath();
    // An answer that came through a relay has no return path and so proves no direct one. What it
    // reported about our address has been used above all the same.
    if (!returnPath) {
        return true;
    }
    auto path = peer->pathMatching(returnPath->information());
    if (!path) {
        // A full list means the new path is ignored altogether: it is neither marked available nor
        // given priority.
        if (peer->availablePaths().size() >= kMaxPeerPaths) {
            return true;
        }
        peer->addPath(returnPath);
        path = returnPath;
    }
    path->setAvailable(true);
    // Every answer adds one, so a path that keeps answering climbs above the others. The peer
    // compares it only after the raise.
    path->setPriority(path->priority() + 1);
    peer->checkPriorityPath(path);
    return true;
}
