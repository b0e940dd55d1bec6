#include "THSwitch.h"

#include "THChannel.h"
#include "THHex.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "cipher/THCipherSet.h"
#include "cipher/THCipherSetLineInfo.h"
#include "control/THLinkHandler.h"
#include "control/THPathHandler.h"
#include "relay/THIntroduction.h"
#include "relay/THRelay.h"
#include "transport/THIPV4Path.h"
#include "transport/THPath.h"
#include "transport/THTransport.h"

#include <algorithm>
#include <vector>

namespace {

constexpr std::size_t lineIdLength = 16;

std::string pathText(const std::shared_ptr<THPath>& path)
{
    return path ? path->information().dump() : std::string("relay");
}

// Compares addresses directly where it can, without building path JSON.
bool samePathCheap(const THPath& a, const THPath& b)
{
    auto* ipA = dynamic_cast<const THIPV4Path*>(&a);
    auto* ipB = dynamic_cast<const THIPV4Path*>(&b);
    if (ipA && ipB) {
        return ipA->endpoint().address == ipB->endpoint().address && ipA->port() == ipB->port();
    }
    return a.isSamePath(b);
}

} // namespace

THSwitch::THSwitch(THNodeContext& context)
    : m_context(context)
{
}

THSwitch::~THSwitch()
{
    tearDown();
}

const std::shared_ptr<THIdentity>& THSwitch::identity() const
{
    return m_context.localIdentity();
}

void THSwitch::setIdentity(std::shared_ptr<THIdentity> identity)
{
    m_context.setLocalIdentity(std::move(identity));
}

void THSwitch::updateStatus(THSwitchStatus status)
{
    if (status == m_status) {
        return;
    }
    m_status = status;
    if (auto delegate = m_delegate) {
        delegate->thSwitchStatus(*this, status);
    }
}

THTransport* THSwitch::transport(const std::string& typeName) const
{
    auto found = m_transports.find(typeName);
    return found == m_transports.end() ? nullptr : found->second.get();
}

void THSwitch::addPotentialBridge(const nlohmann::json& bridge)
{
    m_potentialBridges.push_back(bridge);
    while (m_potentialBridges.size() > kMaxPotentialBridges) {
        m_potentialBridges.pop_front();
    }
}

void THSwitch::addTransport(std::shared_ptr<THTransport> transport)
{
    if (!transport) {
        return;
    }
    transport->setDelegate(this);
    std::string name = transport->typeName();
    if (auto old = m_transports.find(name); old != m_transports.end() && old->second != transport) {
        old->second->setDelegate(nullptr);
    }
    m_transports[name] = std::move(transport);
}

void THSwitch::start()
{
    for (const auto& [name, transport] : m_transports) {
        transport->start();
    }
    updateStatus(THSwitchStatus::Started);
}

void THSwitch::transportHandlePacket(THTransport&, THPacket packet)
{
    handlePacket(std::move(packet));
}

void THSwitch::transportHandleLinePacket(
    THTransport&, THMutableByteView body, const std::shared_ptr<THPath>& returnPath)
{
    if (!m_tornDown) {
        handleLinePacket(body, returnPath);
    }
}

void THSwitch::handleLinePacket(THMutableByteView body, const std::shared_ptr<THPath>& returnPath)
{
    if (body.size() < lineIdLength) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Debug, "Dropping a {} byte line packet that names no line",
            body.size());
        return;
    }
    char lineId[2 * lineIdLength];
    writeHex(THByteView(body).first(lineIdLength), lineId);
    auto found = m_openLines.find(std::string_view(lineId, sizeof lineId));
    if (found == m_openLines.end()) {
        CLCLogLimited(m_context.peerLog(), m_context.defaultLogger(), CLCLevel::Warning,
            "line {} not found in openLines", std::string_view(lineId, sizeof lineId));
        return;
    }
    // Held for the call: the packet may close the line.
    auto line = found->second;
    line->handleLinePacket(body, returnPath);
}

void THSwitch::transportDidChangeActive(THTransport&)
{
    std::size_t available = 0;
    for (const auto& [name, transport] : m_transports) {
        if (transport->available()) {
            ++available;
        }
    }
    if (available == 0) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Info, "Oh no, we're offline!");
        updateStatus(THSwitchStatus::Offline);
    }
}

void THSwitch::handlePacket(THPacket packet)
{
    if (m_tornDown) {
        return;
    }
    CLCLogger& logger = m_context.defaultLogger();
    switch (packet.jsonLength()) {
    case 1:
        processOpen(packet);
        return;
    case 0:
        handleLinePacket(packet.body(), packet.returnPath());
        return;
    default:
        CLCLog(logger, CLCLevel::Info, "Dropping an unknown packet");
        return;
    }
}

std::optional<THPacket> THSwitch::generateOpen(THLine& line)
{
    const auto& local = identity();
    auto peer = line.toIdentity();
    if (!local || !peer) {
        return std::nullopt;
    }
    // A line that already has cipher state (the peer's open chose its set)
    // is answered in that set: the best common set may be another one when
    // the peer knew fewer of our keys than we know of its.
    if (const auto& info = line.cipherSetInfo(); info && info->cipherSet()) {
        if (auto set = local->cipherPart(info->cipherSet()->identifier())) {
            return set->generateOpen(m_context, line, *local);
        }
    }
    std::vector<std::string> common;
    for (const auto& [csid, set] : local->cipherParts()) {
        if (peer->cipherParts().count(csid)) {
            common.push_back(csid);
        }
    }
    if (common.empty()) {
        nlohmann::json requested = nlohmann::json::array();
        for (const auto& [csid, set] : peer->cipherParts()) {
            requested.push_back(csid);
        }
        CLCLog(m_context.defaultLogger(), CLCLevel::Info,
            "Unable to find a matching csid for open, requested cipherParts {}", requested.dump());
        return std::nullopt;
    }
    std::sort(common.begin(), common.end(), std::greater<>());
    return local->cipherPart(common.front())->generateOpen(m_context, line, *local);
}

void THSwitch::processOpen(const THPacket& packet)
{
    CLCLogger& logger = m_context.defaultLogger();
    const THBytes& body = packet.body();
    // Before any key work: a repeat needs none, and whatever else arrives
    // must fit the budget.
    std::string digest = THOpenMemory::digestOf(body);
    if (handleRepeatedOpen(packet, digest)) {
        return;
    }
    std::string csid = body.empty() ? std::string() : hexString(THByteView(body).first(1));
    const auto& local = identity();
    auto cipherSet = local && !csid.empty() ? local->cipherPart(csid) : nullptr;
    if (!cipherSet) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Info, "Invalid cipher set requested {}", csid);
        return;
    }
    if (!admitOpen(packet)) {
        return;
    }
    CLCLog(logger, CLCLevel::Info, "Processing an open from {} with type {}", pathText(packet.returnPath()), csid);
    ++m_openCounts.processed;
    auto line = cipherSet->processOpen(m_context, packet);
    if (!line) {
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Info, "Unable to process open packet");
        return;
    }
    auto peer = line->toIdentity();
    // By hashname: an object other than the local identity may still carry
    // our hashname (a copy of our key).
    if (!peer || peer->hashname() == local->hashname()) {
        CLCLog(logger, CLCLevel::Info, "Unable to process open packet");
        return;
    }
    if (line->isClosed()) {
        // Never revive a line that was dropped.
        return;
    }

    if (const auto& returnPath = packet.returnPath()) {
        auto path = peer->pathMatching(returnPath->information());
        if (!path) {
            path = returnPath;
            if (peer->availablePaths().size() < THPathHandler::kMaxPeerPaths) {
                peer->addPath(path);
            }
        }
        CLCLog(logger, CLCLevel::Debug, "processOpen setting activePath for {} to {}", peer->hashname(),
            path->information().dump());
        peer->setActivePath(path);
    } else if (line->outLineIdChanged() && peer->activePath()) {
        // A new session of the peer's, arriving through a relay: the address
        // we had for it may be its old one (a restart behind a NAT). Send
        // through the relay until path negotiation finds a working path.
        CLCLog(logger, CLCLevel::Info, "{} started a new line through a relay; dropping its active path {}",
            peer->hashname(), peer->activePath()->information().dump());
        peer->setActivePath(nullptr);
    }

    if (!line->inLineId().empty()) {
        if (auto found = m_openLines.find(line->inLineId()); found != m_openLines.end() && found->second == line) {
            m_openLines.erase(found);
        }
    }

    auto job = takeIdentityJob(peer->hashname());
    if (job && !line->inLineId().empty()) {
        // We started this handshake and our open is out: finish.
        CLCLog(logger, CLCLevel::Info, "Finish opening line {} for {}", line->inLineId(), peer->hashname());
        // This open answered ours: a repeat of it is dropped, not answered
        // (the peer would answer our answer, and so on).
        m_openMemory.remember(digest, line, packet.returnPath(), false);
        line->openLine();
        enterOpenLine(line);
        job->run(line);
        THLinkHandler::establishLink(*line);
    } else {
        // The peer started it (or re-keyed): answer with our open, finish.
        line->sendOpen();
        if (line->inLineId().empty() || line->isClosed()) {
            // No open could be built for this peer; the attempt, if any,
            // ends at its 2-second check.
            if (job) {
                m_pendingJobs.push_back(job);
            }
            return;
        }
        m_openMemory.remember(digest, line, packet.returnPath(), true);
        line->openLine();
        CLCLog(logger, CLCLevel::Info, "Line {} setup for {}", line->inLineId(), peer->hashname());
        enterOpenLine(line);
        if (job) {
            job->run(line);
        }
        std::weak_ptr<THLine> weakLine = line;
        armTimer(kResponderLinkDelayMillis, [weakLine] {
            auto line = weakLine.lock();
            if (!line || line->isClosed() || !line->isOpen() || !line->toIdentity()
                || line->toIdentity()->currentLine() != line) {
                return;
            }
            if (!line->toIdentity()->channelForType("link")) {
                THLinkHandler::establishLink(*line);
            }
        });
    }

    if (peer->isSeed() && line->isOpen() && m_status != THSwitchStatus::Online) {
        // The seed's own open has just been verified: we are in the network
        // now, not when its first periodic link ping arrives.
        CLCLog(logger, CLCLevel::Info, "Line to seed {} is up; going online", peer->hashname());
        updateStatus(THSwitchStatus::Online);
    }

    for (const auto& channelJob : takeChannelJobs(peer->hashname())) {
        channelJob->run(line);
    }
    schedulePathNegotiation(line);
}

bool THSwitch::handleRepeatedOpen(const THPacket& packet, const std::string& digest)
{
    THOpenMemory::Entry* entry = m_openMemory.find(digest);
    if (!entry) {
        return false;
    }
    auto line = entry->line.lock();
    auto peer = line->toIdentity();
    if (!line->isOpen() || !peer || peer->currentLine() != line || !line->cachedOpen()) {
        // Not the line in use any more: the open is judged afresh.
        return false;
    }
    // The answer goes only where the processed open came from, and changes
    // no path: a copy of someone's open sent from elsewhere must not move
    // their line or draw our answer to another address.
    const auto& from = packet.returnPath();
    bool sameSource = from && entry->from && samePathCheap(*from, *entry->from);
    if (entry->answer && sameSource && entry->answers.take(m_context.clock().monotonicMillis())) {
        ++m_openCounts.repeatsAnswered;
        CLCLog(m_context.defaultLogger(), CLCLevel::Debug, "Answering a repeated open of {} from memory",
            peer->hashname());
        from->sendPacket(*line->cachedOpen());
        return true;
    }
    ++m_openCounts.repeatsDropped;
    CLCLogLimited(m_context.peerLog(), m_context.defaultLogger(), CLCLevel::Info,
        "Dropping a repeated open of {} from {}", peer->hashname(), pathText(from));
    return true;
}

bool THSwitch::admitOpen(const THPacket& packet)
{
    std::uint32_t address = 0;
    const std::uint32_t* source = nullptr;
    if (auto* path = dynamic_cast<const THIPV4Path*>(packet.returnPath().get())) {
        address = path->endpoint().address;
        source = &address;
    }
    if (m_openBudget.admit(source, m_context.clock().monotonicMillis())) {
        return true;
    }
    logOpenSummary(false);
    return false;
}

void THSwitch::logOpenSummary(bool due)
{
    const auto& counts = m_openBudget.counts();
    std::uint64_t dropped = counts.overSourceBudget + counts.overTotalBudget;
    if (dropped == m_openDropsReported) {
        return;
    }
    std::int64_t now = m_context.clock().monotonicMillis();
    if (!due && now < m_nextOpenSummaryMillis) {
        // One line per period however many arrive: the rest is reported
        // when the period is over.
        if (!m_openSummaryArmed) {
            m_openSummaryArmed = true;
            armTimer(m_nextOpenSummaryMillis - now, [this] {
                m_openSummaryArmed = false;
                logOpenSummary(true);
            });
        }
        return;
    }
    CLCLog(m_context.defaultLogger(), CLCLevel::Warning,
        "Dropped {} opens over budget ({} over a source's budget, {} over the total so far); {} admitted so far",
        dropped - m_openDropsReported, counts.overSourceBudget, counts.overTotalBudget, counts.admitted);
    m_openDropsReported = dropped;
    m_nextOpenSummaryMillis = now + kOpenSummaryMillis;
}

void THSwitch::enterOpenLine(const std::shared_ptr<THLine>& line)
{
    m_openLines[line->inLineId()] = line;
    if (auto delegate = m_delegate) {
        delegate->openedLine(line);
    }
}

void THSwitch::schedulePathNegotiation(const std::shared_ptr<THLine>& line)
{
    std::weak_ptr<THLine> weakLine = line;
    auto usable = [](const std::shared_ptr<THLine>& line) {
        return line && line->isOpen() && !line->isClosed() && line->toIdentity()
            && line->toIdentity()->currentLine() == line;
    };
    armTimer(kFirstPathNegotiationMillis, [this, weakLine, usable] {
        auto line = weakLine.lock();
        if (!usable(line)) {
            return;
        }
        CLCLog(m_context.defaultLogger(), CLCLevel::Debug, "initial path negotiation for {}",
            line->toIdentity()->hashname());
        THPathHandler::negotiatePath(*line);
        armTimer(kSecondPathNegotiationMillis, [this, weakLine, usable] {
            auto line = weakLine.lock();
            if (!usable(line)) {
                return;
            }
            CLCLog(m_context.defaultLogger(), CLCLevel::Debug, "secondary path negotiation for {}",
                line->toIdentity()->hashname());
            THPathHandler::negotiatePath(*line);
        });
    });
}

bool THSwitch::isReachable(const THIdentity& identity) const
{
    return identity.activePath() || relayHasPeerChannel(identity);
}

void THSwitch::openLine(const std::shared_ptr<THIdentity>& identity, LineCompletion completion)
{
    CLCLogger& logger = m_context.defaultLogger();
    const auto& local = this->identity();
    if (!identity || m_tornDown || (local && identity->hashname() == local->hashname())) {
        if (identity && !m_tornDown) {
            CLCLog(logger, CLCLevel::Info, "Refusing to open a line to our own hashname");
        }
        if (completion) {
            completion(nullptr);
        }
        return;
    }
    // 1. A finished line that can be reached.
    if (const auto& line = identity->currentLine(); line && line->isOpen() && isReachable(*identity)) {
        CLCLog(logger, CLCLevel::Debug, "openLine returning currentLine for identity {}", identity->hashname());
        if (completion) {
            completion(identity);
        }
        return;
    }
    // 2./3. One attempt (one job) per identity; later callers wait on it too.
    std::weak_ptr<THIdentity> weakIdentity = identity;
    THPendingJob::Handler handler;
    if (completion) {
        handler = [weakIdentity, completion = std::move(completion)](const std::shared_ptr<THLine>& line) {
            auto identity = weakIdentity.lock();
            completion(line && identity && identity->currentLine() == line ? identity : nullptr);
        };
    }
    std::shared_ptr<THPendingJob> job = findIdentityJob(identity->hashname());
    if (job) {
        // One attempt per identity at a time: a later call waits on it and
        // sends nothing (each attempt costs an open, and so a signature).
        CLCLog(logger, CLCLevel::Warning, "Tried to open another line to identity {} while one pending",
            identity->hashname());
        if (handler) {
            if (job->handlerCount() < kMaxWaitersPerOpen) {
                job->addHandler(std::move(handler));
            } else {
                handler(nullptr);
            }
        }
        return;
    }
    CLCLog(logger, CLCLevel::Debug, "creating a pending job for identity {}", identity->hashname());
    job = THPendingJob::pendingJobFor(identity, std::move(handler));
    m_pendingJobs.push_back(job);
    armTimer(kLineOpenTimeoutMillis, [this, job, weakIdentity] {
        if (auto identity = weakIdentity.lock()) {
            lineOpenCheck(job, identity);
        } else {
            removeJob(job);
            job->run(nullptr);
        }
    });

    // 4./5. Direct: send our open. It needs the peer's key: an identity
    // known by hashname alone (even one with a relay left from an earlier
    // attempt) is introduced again instead, or it could never be reached
    // after one failed attempt. Empty datagrams go first to the paths the
    // open goes to, to wake NAT mappings towards the peer.
    if (!identity->cipherParts().empty() && (identity->relay() || !identity->availablePaths().empty())) {
        CLCLog(logger, CLCLevel::Debug, "identity {} already has relay or known paths", identity->hashname());
        sendOpenFor(job, identity);
        return;
    }
    // 6. Through the seeds. The peer will open to us; our own NAT lets its
    // datagrams in sooner when we have sent towards its newest paths.
    const auto& known = identity->availablePaths();
    std::vector<std::shared_ptr<THPath>> newest(
        known.rbegin(), known.rbegin() + static_cast<std::ptrdiff_t>(std::min(known.size(), THLine::kMaxOpenPaths)));
    wakePaths(newest);
    attachThroughSeeds(identity);
}

void THSwitch::sendOpenFor(const std::shared_ptr<THPendingJob>& job, const std::shared_ptr<THIdentity>& identity)
{
    auto line = identity->currentLine();
    if (!line) {
        line = std::make_shared<THLine>(m_context);
        line->setToIdentity(identity);
        identity->setCurrentLine(line);
    }
    auto paths = line->openPaths();
    wakePaths(paths);
    line->sendOpen(paths);
    std::weak_ptr<THLine> weakLine = line;
    std::weak_ptr<THIdentity> weakIdentity = identity;
    armTimer(kLinkCheckMillis, [this, job, weakIdentity, weakLine] {
        if (auto identity = weakIdentity.lock()) {
            linkCheck(job, identity, weakLine);
        }
    });
}

bool THSwitch::isOpeningLine(THIdentity& identity) const
{
    return findIdentityJob(identity.hashname()) != nullptr;
}

void THSwitch::answerIntroduction(const std::shared_ptr<THIdentity>& identity)
{
    auto job = identity ? findIdentityJob(identity->hashname()) : nullptr;
    if (!job || m_tornDown || identity->cipherParts().empty()) {
        openLine(identity);
        return;
    }
    // Our own attempt is under way, waiting (through the seeds) for the
    // peer's open; the peer may be doing just the same for us. The
    // introduction gave us its key and a way back: our open goes now, for
    // the attempt that waits, or each side would wait for the other.
    CLCLog(m_context.defaultLogger(), CLCLevel::Debug, "answering the introduction of {} during our own attempt",
        identity->hashname());
    sendOpenFor(job, identity);
}

void THSwitch::wakePaths(const std::vector<std::shared_ptr<THPath>>& paths)
{
    for (const auto& path : paths) {
        if (dynamic_cast<THIPV4Path*>(path.get())) {
            if (THTransport* transport = path->transport()) {
                transport->send(THByteView(), *path);
            }
        }
    }
}

void THSwitch::lineOpenCheck(const std::shared_ptr<THPendingJob>& job, const std::shared_ptr<THIdentity>& identity)
{
    if (!removeJob(job)) {
        // Finished (or failed) already; the completion has run.
        return;
    }
    auto line = identity->currentLine();
    if (line && line->isOpen() && lineToHashname(identity->hashname()) == line) {
        // The line is up (for instance the peer opened it meanwhile).
        job->run(line);
        for (const auto& channelJob : takeChannelJobs(identity->hashname())) {
            channelJob->run(line);
        }
        return;
    }
    CLCLog(m_context.defaultLogger(), CLCLevel::Warning, "Unable to finalize the line to {} after 2s",
        identity->hashname());
    if (line && !line->isOpen()) {
        // An abandoned attempt stops: no pings, no resets on a later line's
        // behalf.
        line->close();
    }
    for (const auto& channelJob : takeChannelJobs(identity->hashname())) {
        channelJob->run(nullptr);
    }
    job->run(nullptr);
}

void THSwitch::linkCheck(const std::shared_ptr<THPendingJob>& job, const std::shared_ptr<THIdentity>& identity,
    const std::weak_ptr<THLine>& attemptLine)
{
    if (identity->channelForType("link")) {
        return;
    }
    // The check belongs to its own attempt: a newer attempt in progress, or a
    // line other than the one this attempt made, is left alone.
    if (auto pending = findIdentityJob(identity->hashname()); pending && pending != job) {
        return;
    }
    auto current = identity->currentLine();
    auto attempt = attemptLine.lock();
    if (current && current != attempt) {
        return;
    }
    if (current && current->isOpen()) {
        // The line is up but its link is missing: start it again.
        THLinkHandler::establishLink(*current);
        return;
    }
    CLCLog(m_context.defaultLogger(), CLCLevel::Error,
        "link channel not established 3 seconds after sendOpen, resetting {}", identity->hashname());
    identity->reset();
}

void THSwitch::openChannel(std::shared_ptr<THChannel> channel, std::optional<THPacket> firstPacket)
{
    if (!channel) {
        return;
    }
    auto identity = channel->toIdentity();
    if (!identity || m_tornDown) {
        failChannel(channel, "No identity to open a channel to");
        return;
    }
    if (const auto& line = identity->currentLine(); line && line->isOpen()) {
        channelLineFirstPacket(channel, line, std::move(firstPacket));
        return;
    }
    if (countChannelJobs(identity->hashname()) >= kMaxWaitingChannels) {
        failChannel(channel, "Too many channels waiting for a line");
        return;
    }
    std::weak_ptr<THChannel> weakChannel = channel;
    auto job = THPendingJob::pendingJobFor(
        channel, [this, weakChannel, firstPacket = std::move(firstPacket)](const std::shared_ptr<THLine>& line) {
            auto channel = weakChannel.lock();
            if (!channel || channel->state() == THChannelState::Ended || channel->state() == THChannelState::Errored) {
                // Closed while it waited.
                return;
            }
            if (line && line->isOpen()) {
                channelLineFirstPacket(channel, line, firstPacket);
            } else {
                failChannel(channel, "Unable to open a line");
            }
        });
    // The job holds the channel until the line is ready or has failed.
    m_pendingJobs.push_back(job);
    openLine(identity);
}

void THSwitch::failChannel(std::shared_ptr<THChannel> channel, const std::string& why)
{
    if (channel->state() == THChannelState::Ended || channel->state() == THChannelState::Errored) {
        return;
    }
    THChannelError error;
    error.localizedDescription = why;
    // A copy, not a reference to the channel's member: the delegate may clear
    // itself during the call.
    if (auto delegate = channel->delegate()) {
        delegate->channelDidFailWithError(*channel, error);
    }
    channel->setState(THChannelState::Errored);
}

void THSwitch::channelLineFirstPacket(
    std::shared_ptr<THChannel> channel, const std::shared_ptr<THLine>& line, std::optional<THPacket> firstPacket)
{
    auto identity = channel->toIdentity();
    if (!identity || !line) {
        return;
    }
    if (channel->channelId() == 0) {
        std::uint64_t channelId = line->nextChannelId();
        if (channelId == 0) {
            failChannel(channel, "No channel ids left on this line");
            return;
        }
        channel->setChannelId(channelId);
    }
    channel->setLine(line);
    identity->channels()[channel->channelId()] = channel;
    channel->setState(THChannelState::Open);
    if (firstPacket) {
        channel->sendPacket(std::move(*firstPacket));
    }
}

void THSwitch::closeLine(const std::shared_ptr<THLine>& line)
{
    if (!line) {
        return;
    }
    line->setCachedOpen(std::nullopt);
    m_openMemory.forget(*line);
    if (!line->inLineId().empty()) {
        if (auto found = m_openLines.find(line->inLineId()); found != m_openLines.end() && found->second == line) {
            m_openLines.erase(found);
        }
    }
    if (auto peer = line->toIdentity(); peer && peer->currentLine() == line) {
        peer->setCurrentLine(nullptr);
    }
}

std::shared_ptr<THLine> THSwitch::lineToHashname(const std::string& hashname) const
{
    // A set-up line is its peer's current line (a line that is replaced or
    // closed leaves the table), so this is a lookup, not a walk over every
    // line: a seed answers introductions for all its lines with it.
    auto peer = m_context.identities().find(hashname);
    const auto& line = peer ? peer->currentLine() : nullptr;
    if (!line || line->inLineId().empty()) {
        return nullptr;
    }
    auto found = m_openLines.find(line->inLineId());
    return found != m_openLines.end() && found->second == line ? line : nullptr;
}

void THSwitch::notifyChannelReady(
    const std::shared_ptr<THChannel>& channel, THChannelKind kind, const THPacket& firstPacket)
{
    if (auto delegate = m_delegate; delegate && channel) {
        delegate->channelReadyTypeFirstPacket(channel, kind, firstPacket);
    }
}

THTimerId THSwitch::armTimer(std::int64_t delayMillis, std::function<void()> task)
{
    if (m_tornDown) {
        return THNoTimer;
    }
    auto slot = std::make_shared<THTimerId>(THNoTimer);
    THTimerId id = m_context.scheduler().startTimer(delayMillis, [this, slot, task = std::move(task)] {
        m_timers.erase(*slot);
        task();
    });
    *slot = id;
    m_timers.insert(id);
    return id;
}

std::shared_ptr<THPendingJob> THSwitch::findIdentityJob(const std::string& hashname) const
{
    for (const auto& job : m_pendingJobs) {
        if (job->type() == THPendingJobType::Identity && job->identity() && job->identity()->hashname() == hashname) {
            return job;
        }
    }
    return nullptr;
}

std::shared_ptr<THPendingJob> THSwitch::takeIdentityJob(const std::string& hashname)
{
    auto job = findIdentityJob(hashname);
    if (job) {
        removeJob(job);
    }
    return job;
}

std::vector<std::shared_ptr<THPendingJob>> THSwitch::takeChannelJobs(const std::string& hashname)
{
    std::vector<std::shared_ptr<THPendingJob>> taken;
    for (auto it = m_pendingJobs.begin(); it != m_pendingJobs.end();) {
        const auto& job = *it;
        auto peer = job->type() == THPendingJobType::Channel ? job->peer() : nullptr;
        bool orphan = job->type() == THPendingJobType::Channel && !peer;
        if ((peer && peer->hashname() == hashname) || orphan) {
            taken.push_back(job);
            it = m_pendingJobs.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

std::size_t THSwitch::countChannelJobs(const std::string& hashname) const
{
    std::size_t count = 0;
    for (const auto& job : m_pendingJobs) {
        if (job->type() == THPendingJobType::Channel) {
            if (auto peer = job->peer(); peer && peer->hashname() == hashname) {
                ++count;
            }
        }
    }
    return count;
}

bool THSwitch::removeJob(const std::shared_ptr<THPendingJob>& job)
{
    auto found = std::find(m_pendingJobs.begin(), m_pendingJobs.end(), job);
    if (found == m_pendingJobs.end()) {
        return false;
    }
    m_pendingJobs.erase(found);
    return true;
}

bool THSwitch::relayHasPeerChannel(const THIdentity& identity) const
{
    const auto& relay = identity.relay();
    return relay && relay->peerChannel();
}

bool THSwitch::sendThroughRelay(THIdentity& identity, const THPacket& packet)
{
    // Held: sending may re-attach, and a failure may drop the relay.
    auto relay = identity.relay();
    return relay && relay->sendPacket(packet);
}

void THSwitch::attachThroughSeeds(const std::shared_ptr<THIdentity>& identity)
{
    if (auto old = identity->relay()) {
        old->closeChannels();
    }
    auto relay = std::make_shared<THRelay>(m_context, identity);
    identity->setRelay(relay);
    std::vector<std::shared_ptr<THIdentity>> seeds;
    for (const auto& [id, line] : m_openLines) {
        const auto& peer = line->toIdentity();
        if (peer && peer->isSeed() && peer != identity && line->isOpen()) {
            seeds.push_back(peer);
        }
    }
    if (seeds.empty()) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Warning, "no active seed lines available");
    }
    for (const auto& seed : seeds) {
        relay->attachVia(seed);
    }
    if (!relay->peerChannel() && identity->relay() == relay) {
        relay->closeChannels();
        identity->setRelay(nullptr);
    }
}

void THSwitch::handleRelayRequest(THLine& line, const THPacket& packet, std::uint64_t channelId)
{
    auto type = packet.header().stringValue("type");
    if (type == "peer") {
        THIntroduction::handlePeerRequest(line, packet, channelId);
    } else if (type == "connect") {
        THIntroduction::handleConnect(line, packet, channelId);
    }
}

void THSwitch::tearDown()
{
    if (m_tornDown) {
        return;
    }
    m_tornDown = true;
    for (THTimerId timer : m_timers) {
        m_context.scheduler().cancelTimer(timer);
    }
    m_timers.clear();
    m_relayForwarding.closeAll();
    // Jobs are dropped without running: their completions may refer to
    // objects that are going away with the node.
    m_pendingJobs.clear();
    std::vector<std::shared_ptr<THLine>> lines;
    for (const auto& [id, line] : m_openLines) {
        lines.push_back(line);
    }
    m_context.identities().forEach([&lines](const std::shared_ptr<THIdentity>& identity) {
        if (identity->currentLine()) {
            lines.push_back(identity->currentLine());
        }
    });
    for (const auto& line : lines) {
        line->close();
    }
    m_openLines.clear();
    for (const auto& [name, transport] : m_transports) {
        transport->setDelegate(nullptr);
    }
    m_transports.clear();
}
