/*
 * Carries complete outer packets to and from a peer inside the bodies of channel packets that an
 * introducer passes on. attachVia asks the introducer for a channel, sendPacket wraps and sends on
 * the current one, and channelHandlePacket unwraps what arrives and hands it to the switch, whose
 * replies may come back through sendPacket during that same call. The channel list, with its
 * received flags, and the weak sending channel are the shared state: they decide which channel is
 * used, which may take over and which is dropped. The relay must be owned by a shared_ptr before
 * channels are attached, since it makes itself their delegate.
 */
#include "THRelay.h"

#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "THUnreliableChannel.h"
#include "cipher/THCipherSet.h"
#include "transport/THPath.h"

#include <algorithm>

namespace {

// The system log's "notice" severity: relay bridges are rare and worth a
// line there even when the node's own logger filters them out.
constexpr int kSystemLogNotice = 5;

std::string headerText(const THPacket& packet)
{
    return packet.hasJson() ? packet.json().dump() : std::string("(no header)");
}

// The local key a peer request carries. When the target's parts are known,
// the highest set both hold: the set a direct open would use, and the key a
// target reading the highest id in "from" expects whenever it holds that
// set too. With nothing known but the hashname, the application's
// suggestion (2a, which every application identity holds).
std::shared_ptr<THCipherSet> keyToOffer(const THIdentity& local, const THIdentity& target)
{
    const auto& targetParts = target.parts();
    if (targetParts.empty()) {
        const auto& suggested = target.suggestedCipherSet();
        return suggested ? local.cipherPart(*suggested) : nullptr;
    }
    const auto& own = local.cipherParts();
    // Walks our sets from the highest id down and stops at the first one the target also has: with
    // 1a, 2a and 3a here and 1a and 2a there, the result is 2a.
    for (auto set = own.rbegin(); set != own.rend(); ++set) {
        if (targetParts.count(set->first)) {
            return set->second;
        }
    }
    return nullptr;
}

} // namespace

THRelay::THRelay(THNodeContext& context, const std::shared_ptr<THIdentity>& toIdentity)
    : m_context(context)
    , m_contextHandle(context.handle())
    , m_toIdentity(toIdentity)
    , m_hashname(toIdentity ? toIdentity->hashname() : std::string())
{
}

THRelay::~THRelay()
{
    // The context is held by plain reference, which cannot show whether it still exists, so the
    // logger is reached only while the handle tests true.
    if (m_contextHandle) {
        CLCLog(m_context.defaultLogger(), CLCLevel::Debug, "We lost a relay to {}!", m_hashname);
    }
}

std::shared_ptr<THUnreliableChannel> THRelay::peerChannel() const
{
    // A channel can outlive its usefulness while its owner still holds it, so a successful lock is
    // not enough: an ended or failed one counts as none.
    auto channel = m_peerChannel.lock();
    if (!channel || channel->state() == THChannelState::Ended || channel->state() == THChannelState::Errored) {
        return nullptr;
    }
    return channel;
}

void THRelay::setPeerChannel(const std::shared_ptr<THUnreliableChannel>& channel)
{
    // Pruning runs while the previous sending channel is still the protected one. The new entry
    // stands last in the list, so an older one is evicted before it. A null channel leaves the
    // list alone and just clears the sending channel.
    addChannel(channel);
    m_peerChannel = channel;
}

void THRelay::addChannel(const std::shared_ptr<THUnreliableChannel>& channel)
{
    if (!channel) {
        return;
    }
    channel->setDelegate(shared_from_this());
    // A channel already listed keeps its entry, and with it the received flag that makes it
    // eligible for sending.
    if (!hasChannel(*channel)) {
        m_channels.push_back({ channel, false });
    }
    prune();
}

// Matches by address; an expired entry locks to null and so matches nothing. The result points
// into m_channels and is valid only until that vector changes.
const THRelay::RelayChannel* THRelay::entryFor(const THChannel& channel) const
{
    auto found = std::find_if(m_channels.begin(), m_channels.end(),
        [&channel](const RelayChannel& entry) { return entry.channel.lock().get() == &channel; });
    return found == m_channels.end() ? nullptr : &*found;
}

bool THRelay::hasChannel(const THChannel& channel) const
{
    return entryFor(channel) != nullptr;
}

bool THRelay::channelHasReceived(const THChannel& channel) const
{
    const auto* entry = entryFor(channel);
    return entry && entry->received;
}

void THRelay::prune()
{
    auto sending = m_peerChannel.lock();
    // Dead entries go first, so that they do not use up places and push out a live channel.
    std::erase_if(m_channels, [](const RelayChannel& entry) {
        auto channel = entry.channel.lock();
        return !channel || channel->state() == THChannelState::Ended || channel->state() == THChannelState::Errored;
    });
    // Too many: the oldest that is not the sending channel goes.
    while (m_channels.size() > kMaxChannels) {
        // With five entries of which the first is the sending channel, the second is evicted.
        auto victim = std::find_if(m_channels.begin(), m_channels.end(),
            [&sending](const RelayChannel& entry) { return entry.channel.lock() != sending; });
        if (victim == m_channels.end()) {
            break;
        }
        // The strong reference is taken before the erase, which invalidates victim. Detaching
        // before close() keeps the resulting state change from coming back here and altering
        // m_channels during the loop.
        auto channel = victim->channel.lock();
        m_channels.erase(victim);
        if (channel) {
            channel->setDelegate(nullptr);
            channel->close();
        }
    }
}

// Clears the sending channel too when it is the one that went, so the next sendPacket looks for a
// replacement. Expired entries are swept out on the same pass.
void THRelay::forgetChannel(const THChannel& channel)
{
    if (m_peerChannel.lock().get() == &channel) {
        m_peerChannel.reset();
    }
    std::erase_if(m_channels, [&channel](const RelayChannel& entry) {
        auto held = entry.channel.lock();
        return !held || held.get() == &channel;
    });
}

void THRelay::markReceived(const THChannel& channel)
{
    for (auto& entry : m_channels) {
        if (entry.channel.lock().get() == &channel) {
            entry.received = true;
        }
    }
}

void THRelay::attachVia(const std::shared_ptr<THIdentity>& seed)
{
    CLCLogger& logger = m_context.defaultLogger();
    auto target = toIdentity();
    if (!seed || !target) {
        return;
    }
    // Without a finished line to the introducer the channel would only wait
    // for one; the switch's own 2-second check ends the attempt instead.
    const auto& seedLine = seed->currentLine();
    if (!seedLine || !seedLine->isOpen() || seedLine->isClosed()) {
        return;
    }
    THSwitch& thSwitch = m_context.defaultSwitch();
    auto channel = std::make_shared<THUnreliableChannel>(seed);
    channel->setType("peer");
    channel->setDelegate(shared_from_this());
    thSwitch.openChannel(channel, std::nullopt);
    // An id of 0 means the switch did not open the channel; nothing has been recorded in this
    // relay yet, so there is nothing to undo.
    if (channel->channelId() == 0) {
        return;
    }

    std::weak_ptr<THUnreliableChannel> weakChannel = channel;
    std::weak_ptr<THRelay> weakRelay = weak_from_this();
    std::string hashname = target->hashname();
    // The timer holds only weak references, so it keeps neither relay nor channel alive, and the
    // raw this is used only after the relay has been locked. It judges this one channel: if it
    // stayed silent it is closed even when the relay has meanwhile moved to another.
    thSwitch.armTimer(kPeerChannelCheckMillis, [this, weakChannel, weakRelay, hashname] {
        auto relay = weakRelay.lock();
        auto channel = weakChannel.lock();
        if (!relay || !channel || channelHasReceived(*channel)) {
            return;
        }
        if (channel->state() == THChannelState::Ended || channel->state() == THChannelState::Errored) {
            return;
        }
        CLCLog(m_context.defaultLogger(), CLCLevel::Notice, "no response on relay peerChannel to {}", hashname);
        channel->close();
    });

    const auto& local = m_context.localIdentity();
    nlohmann::json paths = nlohmann::json::array();
    if (local) {
        for (auto& information : local->pathInformationTo(*target, false)) {
            paths.push_back(std::move(information));
        }
    }
    CLCLog(logger, CLCLevel::Debug, "sending paths {} to {} via relay", paths.dump(), hashname);

    const auto& suggested = target->suggestedCipherSet();
    auto cipherSet = local ? keyToOffer(*local, *target) : nullptr;
    // The channel is already open at this point but was not made the sending one; the check armed
    // above closes it after its delay.
    if (!cipherSet) {
        CLCLog(logger, CLCLevel::Error, "We did not actually have a key for the CS {} to connect to {}",
            suggested ? *suggested : std::string("(none)"), hashname);
        return;
    }
    THPacket request(nlohmann::json { { "type", "peer" }, { "peer", hashname }, { "paths", std::move(paths) } });
    request.setBody(cipherSet->publicKey());
    // The introducer is remembered so that sendPacket can ask it again once no channel is left.
    // The channel is registered before the request leaves, so that an answer finds its entry and
    // can be marked as received.
    m_relayIdentity = seed;
    m_relayedPath = seed->activePath();
    setPeerChannel(channel);
    channel->sendPacket(std::move(request));
}

bool THRelay::sendPacket(const THPacket& outerPacket)
{
    CLCLogger& logger = m_context.defaultLogger();
    // Holds a reference for the whole call, because opening or sending on a channel can run
    // callbacks that release the relay's owner.
    auto self = shared_from_this();
    auto channel = peerChannel();
    if (!channel) {
        // Another relay channel that has carried the peer's traffic is as
        // good; only without one is the introducer asked again.
        for (const auto& entry : m_channels) {
            auto candidate = entry.channel.lock();
            // Stricter than peerChannel(), which also accepts a channel that is still opening: a
            // fallback must be open and must have delivered something already.
            if (candidate && entry.received && candidate->state() == THChannelState::Open) {
                m_peerChannel = candidate;
                channel = candidate;
                break;
            }
        }
    }
    if (!channel) {
        auto introducer = relayIdentity();
        CLCLog(logger, CLCLevel::Debug, "re-opening relay peerChannel via {}",
            introducer ? introducer->hashname() : std::string("(nobody)"));
        if (introducer) {
            attachVia(introducer);
        }
        // attachVia sets the sending channel before it returns, so reading it again tells whether
        // the new introduction got under way. It does not wait for the introducer's answer.
        channel = peerChannel();
        if (!channel) {
            CLCLog(logger, CLCLevel::Warning, "failed to recover relay");
            return false;
        }
    }
    auto encoded = outerPacket.encode(logger);
    if (!encoded) {
        return false;
    }
    CLCLog(logger, CLCLevel::Debug, "Relay sending {}", headerText(outerPacket));
    // The wrapper has no header of its own; the encoded outer packet is its whole body, which the
    // other end parses back in channelHandlePacket.
    THPacket wrapper;
    wrapper.setBody(*encoded);
    // An answer also goes back the way the packet it answers came.
    if (m_answering && m_answering != channel.get() && hasChannel(*m_answering)
        && m_answering->state() == THChannelState::Open) {
        // The list lookup by address comes before any use of m_answering, so a channel forgotten
        // while its packet was being handled is skipped. The wrapper is not moved here because the
        // sending channel still needs it.
        m_answering->sendPacket(wrapper);
    }
    channel->sendPacket(std::move(wrapper));
    return true;
}

// Unlike sendPacket it neither falls back to another channel nor asks for a new introduction; a
// channel that is not open simply yields false.
bool THRelay::sendPacketOn(THChannel& channel, const THPacket& outerPacket)
{
    auto encoded = outerPacket.encode(m_context.defaultLogger());
    if (!encoded || channel.state() != THChannelState::Open) {
        return false;
    }
    THPacket wrapper;
    wrapper.setBody(std::move(*encoded));
    channel.sendPacket(std::move(wrapper));
    return true;
}

void THRelay::closeChannels()
{
    // Channels are collected and the list emptied before the first close, so that whatever closing
    // sets off finds no entries and cannot disturb the loop. The introducer is kept, so a later
    // sendPacket can still ask it again.
    std::vector<std::shared_ptr<THUnreliableChannel>> channels;
    for (const auto& entry : m_channels) {
        if (auto channel = entry.channel.lock()) {
            channels.push_back(std::move(channel));
        }
    }
    m_channels.clear();
    m_peerChannel.reset();
    for (const auto& channel : channels) {
        // Detach first: the relay is going away and must hear nothing more.
        channel->setDelegate(nullptr);
        channel->close();
    }
}

// Tells an accepted open from a repeated one by the line it left behind. An open line "a1" that is
// still "a1" afterwards gives false and "b2" gives true; if no line was open before, any open line
// now gives true.
bool THRelay::deliveredOpenChangedLine(const std::string& lineBefore, bool openBefore) const
{
    auto target = toIdentity();
    const auto& line = target ? target->currentLine() : nullptr;
    if (!line || !line->isOpen()) {
        return false;
    }
    return !openBefore || line->outLineId() != lineBefore;
}

bool THRelay::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    CLCLogger& logger = m_context.defaultLogger();
    auto self = shared_from_this();
    auto target = toIdentity();
    if (!target || target->relay() != self) {
        // A relay that was replaced: its channels no longer speak for the peer.
        return true;
    }
    const auto& header = packet.json();
    // A bare end or error concerns only the channel itself. With a body it still carries a packet,
    // which is handled below.
    if (packet.body().empty() && (header.contains("end") || header.contains("err"))) {
        return true;
    }
    // An unreadable body leaves before markReceived, so it neither counts as an answer nor lets
    // its channel become the sending one.
    auto unwrapped = THPacket::packetData(logger, packet.body());
    if (!unwrapped) {
        // Sizes only: the relay channel's header came decrypted off a line.
        CLCLogLimited(m_context.peerLog(), logger, CLCLevel::Info,
            "Garbage on the relay for {}, invalid or unparseable packet with json of {} keys and a {} byte body",
            target->hashname(), packet.json().size(), packet.body().size());
        return true;
    }
    // Relayed traffic never names a network path.
    unwrapped->setReturnPath(nullptr);

    if (header.contains("bridge")) {
        // The path the wrapper arrived on becomes a path to the target as well, but it is made
        // active only when the target has none, so a working path is not displaced.
        if (const auto& bridge = packet.returnPath()) {
            m_context.logSink().write(kSystemLogNotice, "adding bridge to " + target->hashname());
            bridge->setIsBridge(true);
            target->addPath(bridge);
            if (!target->activePath()) {
                CLCLog(logger, CLCLevel::Debug, "assigning bridge path to {}", target->hashname());
                target->setActivePath(bridge);
            }
        }
    }

    auto sending = peerChannel();
    // Marking comes before the test, so a first packet on the sending channel confirms that
    // channel. If A is sending but silent and B delivers, B takes over; a later packet on A only
    // marks A.
    markReceived(channel);
    if (!sending || !channelHasReceived(*sending)) {
        // The first introducer to answer wins.
        if (auto unreliable = std::dynamic_pointer_cast<THUnreliableChannel>(channel.shared_from_this())) {
            setPeerChannel(unreliable);
            m_relayIdentity = channel.toIdentity();
        }
    }

    // Read now, because the packet is moved into the switch below. The line's id and state are
    // likewise saved beforehand, since handling an open can replace them.
    const bool isOpen = unwrapped->jsonLength() == 1;
    std::string lineBefore;
    bool openBefore = false;
    if (const auto& line = target->currentLine()) {
        lineBefore = line->outLineId();
        openBefore = line->isOpen();
    }
    // Set only while the switch handles the packet, so that replies sent from within that call
    // also go back on this channel. The raw pointer is cleared right after and must not outlive
    // the call.
    m_answering = &channel;
    m_context.defaultSwitch().handlePacket(std::move(*unwrapped));
    m_answering = nullptr;
    // The channel that delivered the peer's accepted (re-keying) open is the
    // way to it now: a restarted peer comes back through its new
    // introduction, and a forged one cannot get here without the peer's key.
    if (isOpen && peerChannel().get() != &channel && hasChannel(channel)
        && deliveredOpenChangedLine(lineBefore, openBefore)) {
        if (auto unreliable = std::dynamic_pointer_cast<THUnreliableChannel>(channel.shared_from_this())) {
            CLCLog(logger, CLCLevel::Info, "relay to {} now goes through {}", target->hashname(),
                channel.toIdentity() ? channel.toIdentity()->hashname() : std::string());
            setPeerChannel(unreliable);
            m_relayIdentity = channel.toIdentity();
        }
    }
    return true;
}

// Only the two final states remove a channel. Losing a spare one is no cause for a warning, so
// that is logged for the sending channel alone.
void THRelay::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    CLCLogger& logger = m_context.defaultLogger();
    CLCLog(
        logger, CLCLevel::Debug, "relay peerChannel for {} didChangeStateTo: {}", m_hashname, static_cast<int>(state));
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        if (m_peerChannel.lock().get() == &channel) {
            CLCLog(logger, CLCLevel::Warning, "relay peerChannel for {} closed", m_hashname);
        }
        forgetChannel(channel);
    }
}

// Forgetting the channel at once makes the next sendPacket choose another or ask the introducer
// again.
void THRelay::channelDidFailWithError(THChannel& channel, const THChannelError& error)
{
    CLCLogLimited(m_context.peerLog(), m_context.defaultLogger(), CLCLevel::Warning,
        "relay peerChannel for {} didFailWithError: {}", m_hashname, CLCLogBudget::cut(error.localizedDescription));
    forgetChannel(channel);
}
