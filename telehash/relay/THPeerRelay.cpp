/*
 * Passes packet bodies between a requester's peer channel and the connect channel to its target.
 * setChannels joins the two and starts a repeating idle check; after that channelHandlePacket
 * sends what arrives on one channel out on the other, within this relay's budget and the total
 * shared by all relays. The end or failure of either channel, or a long silence, leads to close,
 * which shuts both.
 */
#include "THPeerRelay.h"

#include "THNodeContext.h"
#include "THSwitch.h"

THPeerRelay::THPeerRelay(THNodeContext& context, std::string requester, std::string target)
    : m_context(context)
    , m_requester(std::move(requester))
    , m_target(std::move(target))
    , m_budget(kPacketsPerSecond, kBytesPerSecond)
    , m_lastForwardMillis(context.clock().monotonicMillis())
{
}

void THPeerRelay::setChannels(
    const std::shared_ptr<THChannel>& peerChannel, const std::shared_ptr<THChannel>& connectChannel)
{
    m_peerChannel = peerChannel;
    m_connectChannel = connectChannel;
    // The forwarder must already be owned by a shared_ptr here: otherwise weak_from_this is empty
    // and the check stops at its first run.
    armIdleCheck();
}

bool THPeerRelay::isActive() const
{
    auto usable = [](const std::shared_ptr<THChannel>& channel) {
        return channel && channel->state() != THChannelState::Ended && channel->state() != THChannelState::Errored;
    };
    return !m_closing && usable(peerChannel()) && usable(connectChannel());
}

void THPeerRelay::close()
{
    if (m_closing) {
        return;
    }
    // Set before the channels are closed, because their state changes can come back through
    // channelDidChangeStateTo and call close again.
    m_closing = true;
    // Keep this forwarder alive while its channels let go of it.
    auto self = weak_from_this().lock();
    for (const auto& channel : { peerChannel(), connectChannel() }) {
        if (channel) {
            channel->close();
            channel->setDelegate(nullptr);
        }
    }
}

void THPeerRelay::armIdleCheck()
{
    // A weak reference, so that a pending timer does not keep a finished relay alive.
    std::weak_ptr<THPeerRelay> weak = weak_from_this();
    // Checking at half the limit means a silent relay is closed between 1 and 1.5 times
    // kIdleMillis after its last forwarded packet, if timers fire on time.
    m_context.defaultSwitch().armTimer(kIdleMillis / 2, [weak] {
        auto self = weak.lock();
        // Returning without arming again ends the chain of checks.
        if (!self || !self->isActive()) {
            return;
        }
        std::int64_t idle = self->m_context.clock().monotonicMillis() - self->m_lastForwardMillis;
        if (idle >= kIdleMillis) {
            CLCLog(self->m_context.defaultLogger(), CLCLevel::Info, "Relay between {} and {} idle; closing",
                self->m_requester, self->m_target);
            self->close();
            return;
        }
        self->armIdleCheck();
    });
}

bool THPeerRelay::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    CLCLogger& logger = m_context.defaultLogger();
    if (logger.passes(CLCLevel::Debug)) {
        // Sizes only: the header came decrypted off a peer's line.
        CLCLog(logger, CLCLevel::Debug, "Relay got {} header keys, {} byte body", packet.json().size(),
            packet.body().size());
    }
    auto peer = peerChannel();
    auto connect = connectChannel();
    std::shared_ptr<THChannel> out;
    // The direction follows from which channel object delivered the packet; one from neither
    // leaves `out` null and is dropped.
    if (peer.get() == &channel) {
        out = connect;
    } else if (connect.get() == &channel) {
        out = peer;
    }
    // Packets without a body are dropped before the idle time is updated, so they cannot keep a
    // relay open.
    if (!out || out->state() != THChannelState::Open || packet.body().empty() || m_closing) {
        return true;
    }
    std::int64_t now = m_context.clock().monotonicMillis();
    std::uint64_t bytes = packet.body().size();
    THRateBudget& total = m_context.defaultSwitch().relayForwarding().totalBudget();
    if (!m_budget.allows(now, bytes) || !total.allows(now, bytes)) {
        // The old value is tested, so drops 1, 1001, 2001 and so on are logged.
        if (m_dropped++ % 1000 == 0) {
            CLCLog(logger, CLCLevel::Warning, "Relay between {} and {} over its budget; dropping packets", m_requester,
                m_target);
        }
        return true;
    }
    m_budget.spend(now, bytes);
    total.spend(now, bytes);
    // Only packets that got past both budgets count as activity.
    m_lastForwardMillis = now;
    ++m_forwarded;
    // A fresh packet carries the body alone; the sender's header does not cross the relay.
    THPacket forwarded;
    forwarded.setBody(packet.body());
    out->sendPacket(std::move(forwarded));
    return true;
}

void THPeerRelay::channelDidChangeStateTo(THChannel&, THChannelState state)
{
    CLCLog(m_context.defaultLogger(), CLCLevel::Warning, "THPeerRelay channel didChangeStateTo: {}",
        static_cast<int>(state));
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        // Half a relay forwards nothing; let the other side know.
        close();
    }
}

void THPeerRelay::channelDidFailWithError(THChannel&, const THChannelError& error)
{
    CLCLogLimited(m_context.peerLog(), m_context.defaultLogger(), CLCLevel::Warning,
        "THPeerRelay channel didFailWithError: {}", CLCLogBudget::cut(error.localizedDescription));
    close();
}
