/*
 * Runs the handshake, keep-alive and teardown of one peer device's reliable channel. The channel
 * is either dialled by connect or handed in by incomingZolanChannel; after that its packets enter
 * at channelHandlePacket, pass through the chunk queue and reach handleAction, which answers the
 * protocol's own actions and gives the rest to the delegate. However the channel in use is lost,
 * whether by timeout, silence, oversized data, an end or an error, control arrives at setOffline,
 * which clears the handshake state. Callbacks may release the device, so methods that make them
 * first take a shared pointer to it.
 */
#include "ZLFriendDevice.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "ZLFriendDeviceDelegate.h"
#include "ZLFriendsController.h"
#include "events/ZLAppContext.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLWeakChannelDelegate.h"

#include <utility>

// The constructor is private, so make_shared cannot reach it and a plain new is wrapped instead.
// The device must live in a shared_ptr from the start, because its methods rely on
// shared_from_this and weak_from_this.
std::shared_ptr<ZLFriendDevice> ZLFriendDevice::deviceWithIdentity(
    ZLFriendsController& directory, std::shared_ptr<THIdentity> identity)
{
    return std::shared_ptr<ZLFriendDevice>(new ZLFriendDevice(directory, std::move(identity)));
}

// m_hashname is computed from the member m_identity, not from the moved-from argument. That works
// because m_identity is declared before it in the class; swapping the two declarations would break
// it. A null identity gives an empty hashname.
ZLFriendDevice::ZLFriendDevice(ZLFriendsController& directory, std::shared_ptr<THIdentity> identity)
    : m_directory(directory)
    , m_events(directory.app().notificationCenter(), "ZLFriendDevice", this)
    , m_identity(std::move(identity))
    , m_hashname(m_identity ? m_identity->hashname() : std::string())
    , m_packetQueue(directory.app().notificationCenter(), directory.reassemblyBudget())
{
    // Creation counts as the first contact, so lastPacketAt does not report zero, which would read
    // as silence since the clock's start.
    m_lastPacketAt = now();
}

ZLFriendDevice::~ZLFriendDevice()
{
    // The timer callbacks hold only weak pointers and would do nothing by now, but the repeating
    // zombie timer would go on firing if it were not cancelled.
    stopTimers();
}

// Monotonic time, so a change of the wall clock can neither stretch nor cut short the timeouts
// measured with it.
std::int64_t ZLFriendDevice::now() const
{
    return m_directory.app().node().clock().monotonicMillis();
}

// Replaces the identity and the cached hashname together, so that they stay in step. A null
// identity is ignored and the old pair stays; channels and timers are not touched.
void ZLFriendDevice::updateIdentity(std::shared_ptr<THIdentity> identity)
{
    if (identity) {
        m_identity = std::move(identity);
        m_hashname = m_identity->hashname();
    }
}

void ZLFriendDevice::stopTimers()
{
    THScheduler& scheduler = m_directory.app().node().scheduler();
    // Walks over the addresses of the members so that each id can be set back to THNoTimer. That
    // makes a second call harmless and keeps a spent id from being cancelled again.
    for (THTimerId* timer : { &m_connectTimer, &m_zombieTimer }) {
        if (*timer != THNoTimer) {
            scheduler.cancelTimer(*timer);
            *timer = THNoTimer;
        }
    }
}

// A new dial is blocked by a channel that has already received something or by an open still
// pending; a channel that has heard nothing does not block by itself. The call returns after
// handling a stale open and does not dial again, so the caller has to call connect once more.
void ZLFriendDevice::connect()
{
    static constexpr std::string_view method = "connect";
    m_events.methodCall(method);
    if ((m_zolanChannel && m_zolanChannel->lastInActivity() != 0) || m_openStartedAt != 0) {
        if (m_openStartedAt != 0) {
            m_events.warning(method, "zolan device channel still pending open for hashname {}", m_hashname);
            // Covers an open whose timer is gone: incomingZolanChannel cancels the timer but
            // leaves m_openStartedAt set until "opened" arrives. With an open started at 50000, a
            // call at 60000 still waits and one at 60001 times out.
            if (m_openStartedAt + kPendingRecheckMillis < now()) {
                connectTimeout();
            }
        } else {
            m_events.warning(method, "zolan device channel already established for hashname {}", m_hashname);
        }
        return;
    }
    THSwitch* thSwitch = m_directory.thSwitch();
    if (!thSwitch || !m_identity) {
        return;
    }
    // A nonzero value is what marks an open as pending, so it is set before the timer starts and
    // the packet leaves.
    m_openStartedAt = now();
    std::weak_ptr<ZLFriendDevice> weak = weak_from_this();
    THScheduler& scheduler = m_directory.app().node().scheduler();
    if (m_connectTimer != THNoTimer) {
        scheduler.cancelTimer(m_connectTimer);
    }
    m_connectTimer = scheduler.startTimer(kConnectTimeoutMillis, [weak] {
        if (auto self = weak.lock()) {
            // The timer has fired, so its id is cleared before setOffline runs stopTimers, which
            // would otherwise cancel a spent id.
            self->m_connectTimer = THNoTimer;
            self->connectTimeout();
        }
    });
    m_events.info(method, "opening connection to device for hashname {}", m_hashname);

    ZLPacket open;
    open.json() = { { "action", "open" }, { "profileHashname", m_directory.myProfileHashname() } };
    // A live "zolan" channel in the identity's table is reused instead of opening a second one.
    // The cast gives null for a missing or unreliable channel, which leads to a new one below.
    auto existing = std::dynamic_pointer_cast<THReliableChannel>(m_identity->channelForType("zolan"));
    if (existing && existing->state() != THChannelState::Ended && existing->state() != THChannelState::Errored) {
        m_zolanChannel = existing;
        // A delegate already in place is kept; only a channel without one gets the forwarder to
        // this device.
        if (!existing->delegate()) {
            existing->setDelegate(std::make_shared<ZLWeakChannelDelegate>(weak_from_this()));
        }
        open.sendOnReliableChannel(*existing, &m_events.center());
    } else {
        m_identity->setSuggestedCipherSet(std::string("2a"));
        m_events.debug(method, "creating zolan device channel for hashname {}", m_hashname);
        auto channel = std::make_shared<THReliableChannel>(m_identity);
        channel->setType("zolan");
        channel->setDelegate(std::make_shared<ZLWeakChannelDelegate>(weak_from_this()));
        // Attached, with its delegate set, before the switch opens it, so that a state change
        // reported during openChannel is already recognised as that of the device channel. The
        // open packet travels as the channel's first packet.
        m_zolanChannel = channel;
        thSwitch->openChannel(channel, open.thPacket());
    }
    // Tells handleAction not to send a second "open" when the peer's own "open" arrives.
    m_openRequestSent = true;
}

void ZLFriendDevice::connectTimeout()
{
    m_events.methodCall("connectTimeout");
    m_events.debug("connectTimeout", "connectTimeout for hashname {}", m_hashname);
    setOffline();
}

void ZLFriendDevice::setOffline()
{
    static constexpr std::string_view method = "setOffline";
    m_events.methodCall(method);
    // Closing reports the channels' ends back here: they are ours to ignore.
    auto keep = shared_from_this();
    // The channels are first copied into a list, so the closing loop does not depend on the
    // identity's table staying unchanged while close runs.
    std::vector<std::shared_ptr<THChannel>> zolan;
    if (m_identity) {
        for (const auto& [id, channel] : m_identity->channels()) {
            if (channel && channel->type() == "zolan") {
                zolan.push_back(channel);
            }
        }
    }
    // Cleared before any channel is closed. An Ended report that comes back during the loop then
    // finds no device channel in channelDidChangeStateTo and cannot start setOffline again.
    auto previous = std::exchange(m_zolanChannel, nullptr);
    // The device channel may no longer be in the identity's table, yet it still has to be closed.
    if (previous && std::find(zolan.begin(), zolan.end(), previous) == zolan.end()) {
        zolan.push_back(previous);
    }
    for (const auto& channel : zolan) {
        if (channel->state() == THChannelState::Ended || channel->state() == THChannelState::Errored) {
            continue;
        }
        m_events.warning(method, "closing existing zolan channel {} for hashname {}", channel->channelId(), m_hashname);
        // Its ending is no longer news for this device.
        if (dynamic_cast<ZLWeakChannelDelegate*>(channel->delegate().get())) {
            // A delegate of another kind stays in place, so its owner still hears of the close.
            channel->setDelegate(nullptr);
        }
        m_packetQueue.forgetChannel(*channel);
        channel->close();
    }
    stopTimers();
    // Worked out before the flags are cleared, so that the delegate hears of a loss once. A second
    // setOffline in a row finds no channel, no pending open and m_online false, and reports
    // nothing.
    bool wasUp = m_online || m_openStartedAt != 0 || previous;
    m_online = false;
    m_handshakeDone = false;
    m_openStartedAt = 0;
    m_openRequestSent = false;
    if (wasUp) {
        if (auto target = delegate()) {
            target->deviceOffline(*this);
        }
    }
}

void ZLFriendDevice::closeChannels()
{
    m_events.methodCall("closeChannels");
    m_events.debug("closeChannels", "closeChannels for hashname {}", m_hashname);
    if (!m_identity) {
        return;
    }
    auto keep = shared_from_this();
    std::vector<std::shared_ptr<THChannel>> open;
    for (const auto& [id, channel] : m_identity->channels()) {
        if (channel && channel->type() != "link" && channel->state() != THChannelState::Ended
            && channel->state() != THChannelState::Errored) {
            open.push_back(channel);
        }
    }
    for (const auto& channel : open) {
        // The device channel is left to setOffline, which detaches its delegate before closing it.
        if (channel == m_zolanChannel) {
            continue;
        }
        channel->close();
    }
    setOffline();
}

void ZLFriendDevice::reset()
{
    m_events.methodCall("reset");
    // Goes first because setOffline finds the channels to close through the identity's table,
    // which should still be as it was before the identity is reset.
    setOffline();
    if (m_identity) {
        m_identity->reset();
    }
}

void ZLFriendDevice::incomingZolanChannel(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket)
{
    static constexpr std::string_view method = "incomingZolanChannel:withTHPacket:";
    m_events.methodCall(method);
    auto reliable = std::dynamic_pointer_cast<THReliableChannel>(channel);
    // The channel is left without a delegate, which routeZolan takes as the sign that nobody
    // adopted it and refuses it.
    if (!reliable) {
        return;
    }
    auto keep = shared_from_this();
    reliable->setDelegate(std::make_shared<ZLWeakChannelDelegate>(weak_from_this()));
    // Online means here only that the peer has reached us; m_handshakeDone waits for an accepted
    // "opened".
    m_online = true;
    if (m_connectTimer != THNoTimer) {
        m_directory.app().node().scheduler().cancelTimer(m_connectTimer);
        m_connectTimer = THNoTimer;
    }
    if (m_zolanChannel && m_zolanChannel != reliable) {
        m_events.debug(method, "replacing device channel for hashname {} with new incoming channel... {} vs {}",
            m_hashname, m_zolanChannel->channelId(), reliable->channelId());
        // The flags belong to the old channel, so they are cleared and the handshake runs anew on
        // this one. The old channel is not closed here; setOffline does that later if it is still
        // in the identity's table.
        m_zolanChannel = reliable;
        m_openRequestSent = false;
        m_handshakeDone = false;
    } else if (!m_zolanChannel) {
        m_events.debug(method, "setting device channel for hashname {} to incoming channel", m_hashname);
        m_zolanChannel = reliable;
    }
    // Comes after the attachment, so that the answers to an "open" in this first packet go out on
    // the new channel.
    channelHandlePacket(*reliable, firstPacket);
}

// A packet that cannot go out now is dropped, not queued, and the false result is the only sign of
// it. A channel still opening counts as unavailable too.
bool ZLFriendDevice::send(const ZLPacket& packet)
{
    if (!m_zolanChannel || m_zolanChannel->state() != THChannelState::Open) {
        return false;
    }
    packet.sendOnReliableChannel(*m_zolanChannel, &m_events.center());
    return true;
}

void ZLFriendDevice::sendPing()
{
    ZLPacket ping;
    ping.json() = { { "action", "ping" }, { "timestamp", m_directory.app().node().clock().wallSeconds() } };
    // The result is ignored: a lost ping needs no handling, since the silence limit decides when
    // the device is gone.
    send(ping);
}

void ZLFriendDevice::startZombieTimer()
{
    THScheduler& scheduler = m_directory.app().node().scheduler();
    // Each "open" from the peer comes through here, so the earlier timer is cancelled to keep a
    // single one running.
    if (m_zombieTimer != THNoTimer) {
        scheduler.cancelTimer(m_zombieTimer);
    }
    std::weak_ptr<ZLFriendDevice> weak = weak_from_this();
    m_zombieTimer = scheduler.startRepeatingTimer(kPingIntervalMillis, [weak] {
        if (auto self = weak.lock()) {
            self->zombieCheck();
        }
    });
}

// With the last packet at 20000, a check at 59999 sends a ping and one at 60000 gives the device
// up. Checks come every 5 s, so the silence is noticed up to about 5 s after the limit.
void ZLFriendDevice::zombieCheck()
{
    if (now() - m_lastPacketAt < kSilenceLimitMillis) {
        sendPing();
        return;
    }
    m_events.error("zombieCheck:", "hashname {} is a zombie!", m_hashname);
    stopTimers();
    reset();
    m_online = false;
}

// Tells the peer about the error while the channel is still in place, then takes it down. For the
// device channel that includes setOffline and its report to the delegate.
void ZLFriendDevice::dropChannel(THChannel& channel, const std::string& reason)
{
    m_events.peerError(
        "channel:handlePacket:", m_hashname, "{}; dropping device channel {}", reason, channel.channelId());
    auto keep = shared_from_this();
    // Holds the channel through setOffline and the removal from the table, either of which may let
    // go of the last other reference.
    auto held = channel.shared_from_this();
    m_packetQueue.forgetChannel(channel);
    if (auto peer = channel.toIdentity()) {
        peer->sendPacket(THPacket(nlohmann::json { { "err", reason }, { "c", channel.channelId() } }));
    }
    if (held == m_zolanChannel) {
        setOffline();
    }
    // Detached before the state changes, so that Errored is not reported back to this device.
    channel.setDelegate(nullptr);
    channel.setState(THChannelState::Errored);
    if (auto peer = channel.toIdentity()) {
        auto& table = peer->channels();
        // The pointer is compared as well as the id, so another channel now listed under the same
        // id is left alone.
        if (auto it = table.find(channel.channelId()); it != table.end() && it->second == held) {
            table.erase(it);
        }
    }
}

bool ZLFriendDevice::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    static constexpr std::string_view method = "channel:handlePacket:";
    auto keep = shared_from_this();
    // Counted before reassembly, so the pieces of a long chunked packet also prove the device
    // alive and a slow transfer is not taken for silence.
    m_lastPacketAt = now();
    if (auto target = delegate()) {
        target->deviceSignOfLife(*this);
    }
    auto result = m_packetQueue.unchunkPacket(packet, channel);
    if (result.outcome == ZLPacketQueue::Outcome::OverLimit) {
        dropChannel(channel, "Packet too large.");
        return true;
    }
    // A piece of an unfinished packet is consumed here; the queue holds it until the rest arrives.
    if (result.outcome != ZLPacketQueue::Outcome::Complete || !result.packet) {
        return true;
    }
    // A packet on another channel is still handled, but answers go through send and therefore
    // leave on m_zolanChannel.
    if (m_zolanChannel && m_zolanChannel.get() != &channel) {
        m_events.warning(method, "received a packet on channel {}, {} is our device channel for hashname {}",
            channel.channelId(), m_zolanChannel->channelId(), m_hashname);
    } else if (!m_zolanChannel) {
        m_events.warning(method,
            "received a packet on channel {} when we didnt have a zolan channel attached, attaching",
            channel.channelId());
        m_zolanChannel = std::dynamic_pointer_cast<THReliableChannel>(channel.shared_from_this());
    }
    handleAction(channel, *result.packet);
    return true;
}

void ZLFriendDevice::handleAction(THChannel& channel, const ZLPacket& packet)
{
    static constexpr std::string_view method = "channel:handlePacket:";
    const auto& json = packet.json();
    auto action = THChannel::headerString(json, "action");
    if (!action) {
        m_events.peerError(method, m_hashname, "device packet without an action on channel {}", channel.channelId());
        return;
    }
    // The action is the peer's text, so at most its first 40 characters reach the log.
    m_events.debug(method, "received packet on channel {} with action {} for hashname {}", channel.channelId(),
        action->substr(0, 40), m_hashname);
    auto target = delegate();
    if (*action == "open") {
        m_events.debug(method, "received open request");
        startZombieTimer();
        if (!target) {
            return;
        }
        send(target->openedReply(*this));
        // Keeps it to one "open" from us per channel. If the peer dialled, we answer "opened" and
        // add our own "open"; if connect dialled, the flag is already set and only "opened" goes
        // out.
        if (!m_openRequestSent) {
            m_events.debug(method, "sending our open request");
            ZLPacket open;
            open.json() = { { "action", "open" }, { "profileHashname", m_directory.myProfileHashname() } };
            send(open);
            m_openRequestSent = true;
        }
    } else if (*action == "opened") {
        // The dial is over once an answer arrives, even if the delegate then refuses the claim, so
        // the pending mark and the timer go first.
        m_openStartedAt = 0;
        if (m_connectTimer != THNoTimer) {
            m_directory.app().node().scheduler().cancelTimer(m_connectTimer);
            m_connectTimer = THNoTimer;
        }
        if (!target || !target->deviceOpened(*this, packet)) {
            return;
        }
        // Both flags are set before deviceOnline, so that the owner already sees a finished
        // handshake when it is told.
        m_handshakeDone = true;
        m_online = true;
        // The friend that accepted the claim may be another than before.
        if (auto owner = delegate()) {
            owner->deviceOnline(*this);
        }
    } else if (*action == "ping") {
        ZLPacket pong;
        pong.json() = { { "action", "pong" } };
        if (auto at = json.find("at"); at != json.end() && at->is_number_integer()) {
            pong.json()["at"] = *at;
        }
        send(pong);
    } else if (*action == "pong") {
        // Only its arrival counts.
    } else if (target) {
        target->deviceReceivedPacket(*this, packet);
    }
}

void ZLFriendDevice::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    static constexpr std::string_view method = "channel:didChangeStateTo:";
    // Indexed by the state's number, so the order must follow the enum. A value outside 0 to 4 is
    // not logged, which keeps the lookup within the table.
    static constexpr const char* names[] = { "opening", "open", "paused", "ended", "errored" };
    const int index = static_cast<int>(state);
    if (index >= 0 && index <= 4) {
        if (state == THChannelState::Errored) {
            m_events.error(method, "device channel {} for hashname {} errored", channel.channelId(), m_hashname);
        } else {
            m_events.debug(
                method, "device channel {} for hashname {} {}", channel.channelId(), m_hashname, names[index]);
        }
    }
    auto keep = shared_from_this();
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        // Partial packets of a dead channel can no longer be completed, whichever channel it was,
        // so this comes before the check for the device channel.
        m_packetQueue.forgetChannel(channel);
    }
    if (m_zolanChannel && m_zolanChannel.get() != &channel) {
        m_events.warning(method, "device channel delegated on channel {}, {} is our device channel for hashname {}",
            channel.channelId(), m_zolanChannel->channelId(), m_hashname);
        return;
    }
    if (state == THChannelState::Open) {
        m_online = true;
    }
    if (m_zolanChannel && (state == THChannelState::Ended || state == THChannelState::Errored)) {
        m_events.debug(method, "resetting device for hashname {} due to offline state", m_hashname);
        setOffline();
        return;
    }
    if (!m_zolanChannel && state == THChannelState::Open) {
        // A live channel with nothing attached: it becomes the device
        // channel (a dead one is no reason to dial out again).
        m_events.warning(method,
            "device channel delegated on channel {}, when we dont have a device channel defined for hashname {}",
            channel.channelId(), m_hashname);
        m_zolanChannel = std::dynamic_pointer_cast<THReliableChannel>(channel.shared_from_this());
    }
}

// Only the failure of the device channel takes the device offline. On another channel the partial
// packets are dropped and the error is logged.
void ZLFriendDevice::channelDidFailWithError(THChannel& channel, const THChannelError& error)
{
    static constexpr std::string_view method = "channel:didFailWithError:";
    auto keep = shared_from_this();
    m_packetQueue.forgetChannel(channel);
    if (m_zolanChannel && m_zolanChannel.get() == &channel) {
        m_events.error(method, "zolan device channel errored for hashname {} with error: {} bytes", m_hashname,
            error.localizedDescription.size());
        setOffline();
        return;
    }
    m_events.warning(method, "device channel errored on channel {} with error: {} bytes, for hashname {}",
        channel.channelId(), error.localizedDescription.size(), m_hashname);
}
