#include "THReliableChannel.h"

#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "log/CLCLogger.h"

#include <algorithm>

static_assert(THReliableChannel::kSendWindow <= THReliableChannel::kReceiveWindow,
    "a peer of our own kind must never send past our receive window");

THReliableChannel::THReliableChannel(std::shared_ptr<THIdentity> identity)
    : THChannel(std::move(identity))
{
}

std::shared_ptr<THReliableChannel> THReliableChannel::makeInbound(
    const std::shared_ptr<THIdentity>& identity, std::uint64_t channelId)
{
    auto channel = std::make_shared<THReliableChannel>(identity);
    channel->setDirection(THChannelDirection::Inbound);
    channel->setChannelId(channelId);
    channel->m_ready = false;
    // A peer that never sends seq 0 must not pin the buffered packets forever.
    channel->armLife(kReadyTimeoutMillis);
    return channel;
}

THReliableChannel::~THReliableChannel()
{
    stopTimers();
    if (m_inBytes > 0) {
        if (auto identity = toIdentity()) {
            identity->refundInboundBytes(m_inBytes);
        }
    }
}

std::optional<std::uint64_t> THReliableChannel::lastProcessed() const
{
    if (!m_delivered) {
        return std::nullopt;
    }
    return m_lastProcessed;
}

std::int64_t THReliableChannel::now() const
{
    return context() ? context()->clock().monotonicMillis() : 0;
}

// ---- timers ----------------------------------------------------------------

template <typename F> THTimerId THReliableChannel::startTimer(std::int64_t delayMillis, F member)
{
    auto* ctx = context();
    if (!ctx) {
        return THNoTimer;
    }
    std::weak_ptr<THChannel> weak = weak_from_this();
    return ctx->scheduler().startTimer(delayMillis, [weak, member]() {
        if (auto self = weak.lock()) {
            (static_cast<THReliableChannel*>(self.get())->*member)();
        }
    });
}

void THReliableChannel::cancel(THTimerId& timer)
{
    // Once the context is gone its scheduler (and every timer) is too.
    if (auto* ctx = context(); timer != THNoTimer && ctx) {
        ctx->scheduler().cancelTimer(timer);
    }
    timer = THNoTimer;
}

void THReliableChannel::stopTimers()
{
    cancel(m_retransmitTimer);
    cancel(m_ackTimer);
    cancel(m_missTimer);
    cancel(m_lifeTimer);
    cancel(m_heldTimer);
}

// ---- state -----------------------------------------------------------------

void THReliableChannel::changeState(THChannelState state)
{
    m_changingState = true;
    setState(state);
    m_changingState = false;
}

void THReliableChannel::setState(THChannelState state)
{
    auto self = shared_from_this();
    THChannel::setState(state);
    if (m_changingState || m_finished) {
        return;
    }
    switch (state) {
    case THChannelState::Open:
        pump();
        break;
    case THChannelState::Ended:
    case THChannelState::Errored:
        // Ended from outside (an identity reset, a failed line, a peer's
        // "err"): nothing more is sent and the buffers go.
        finish();
        break;
    default:
        break;
    }
}

void THReliableChannel::close()
{
    if (channelId() == 0) {
        // Still waiting for its line: ended here (and its buffers go), so
        // the line coming up later does not open it after all.
        if (state() == THChannelState::Opening) {
            setState(THChannelState::Ended);
        }
        return;
    }
    auto self = shared_from_this();
    switch (state()) {
    case THChannelState::Open:
    case THChannelState::Paused:
        // Numbered like data, so the peer sees it after everything before it;
        // sendPacket ends the channel and starts draining (a half-closed
        // channel only stops sending there, so it is ended here).
        if (!m_localEnded) {
            sendPacket(THPacket(nlohmann::json { { "end", true } }));
        }
        if (!m_finished && state() != THChannelState::Ended && state() != THChannelState::Errored) {
            changeState(THChannelState::Ended);
            beginDrain();
        }
        break;
    case THChannelState::Ended:
        if (!m_draining && !m_finished) {
            beginDrain();
        }
        break;
    case THChannelState::Opening:
    case THChannelState::Errored:
        finish();
        break;
    }
}

void THReliableChannel::beginDrain()
{
    m_draining = true;
    m_drainStartedAt = now();
    pump();
    armLife(m_peerEnded ? kEndLingerMillis : kDrainTimeoutMillis);
    maybeFinishDrain();
}

void THReliableChannel::maybeFinishDrain()
{
    if (!m_draining || m_finished || !m_out.empty()) {
        return;
    }
    // Having received "end", stay a while to acknowledge a repeat of it (our
    // acknowledgement may have been lost); the life timer ends the stay.
    if (m_peerEnded && now() - m_drainStartedAt < kEndLingerMillis) {
        return;
    }
    finish();
}

void THReliableChannel::armLife(std::int64_t delayMillis)
{
    cancel(m_lifeTimer);
    m_lifeTimer = startTimer(std::max<std::int64_t>(delayMillis, 0), &THReliableChannel::onLifeTimer);
}

void THReliableChannel::onLifeTimer()
{
    m_lifeTimer = THNoTimer;
    if (m_finished) {
        return;
    }
    if (!m_ready) {
        if (auto* ctx = context()) {
            CLCLog(ctx->defaultLogger(), CLCLevel::Warning,
                "inbound channel {} never received its first packet, dropping it", channelId());
        }
        finish();
        return;
    }
    if (!m_draining && !delegate()) {
        // Reported ready, but nobody took the channel: what it holds would
        // wait (unacknowledged) for ever.
        if (auto* ctx = context()) {
            CLCLog(ctx->defaultLogger(), CLCLevel::Warning, "channel {} was never given a delegate, closing it",
                channelId());
        }
        close();
        return;
    }
    if (!m_draining) {
        return;
    }
    std::int64_t elapsed = now() - m_drainStartedAt;
    if (m_out.empty() || elapsed >= kDrainTimeoutMillis) {
        finish();
        return;
    }
    armLife(kDrainTimeoutMillis - elapsed);
}

void THReliableChannel::finish()
{
    if (m_finished) {
        return;
    }
    auto self = shared_from_this();
    m_finished = true;
    m_draining = false;
    stopTimers();
    m_out.clear();
    m_outBytes = 0;
    m_outBase = m_sequence;
    m_nextTransmit = m_sequence;
    m_inWindow.clear();
    m_inCount = 0;
    releaseInBytes(m_inBytes);
    m_missCache.clear();
    m_missDirty = false;
    removeFromIdentity();
}

// ---- sending ---------------------------------------------------------------

bool THReliableChannel::stillListed() const
{
    // A channel the identity has let go of (a reset, a re-key) must not send
    // on whatever line the identity has next.
    auto identity = toIdentity();
    if (!identity) {
        return false;
    }
    const auto& channels = identity->channels();
    auto it = channels.find(channelId());
    return it != channels.end() && it->second.get() == this;
}

bool THReliableChannel::canTransmit() const
{
    if (channelId() == 0 || m_finished || !stillListed()) {
        return false;
    }
    auto current = state();
    return current == THChannelState::Open || (current == THChannelState::Ended && m_draining);
}

void THReliableChannel::decorate(THPacket& packet)
{
    auto& header = packet.header();
    header.set("c", channelId());
    if (m_delivered) {
        header.set("ack", m_lastProcessed);
        m_lastAckSent = m_lastProcessed;
        m_lastAckSentAt = now();
        // The delayed-acknowledgement timer stays armed: it finds nothing to
        // do when it fires, which is cheaper than cancelling and re-arming
        // it for every acknowledgement that rides on data.
    } else {
        // An "ack" before anything was delivered would read as "seq 0
        // received" and purge the peer's seq 0 even when it was lost.
        header.erase("ack");
    }
    const auto& miss = missing();
    if (miss.empty()) {
        header.erase("miss");
    } else {
        header.set("miss", std::span<const std::uint64_t>(miss));
    }
}

void THReliableChannel::transmit(OutEntry& entry)
{
    decorate(*entry.packet);
    std::int64_t t = now();
    if (entry.sends == 0) {
        entry.firstSentAt = t;
    }
    entry.lastSentAt = t;
    ++entry.sends;
    noteOutActivity();
    // Hold the packet, not a copy: sending may call back into the channel and
    // drop the entry, and the shared reference keeps the packet alive until
    // the send is done.
    std::shared_ptr<THPacket> packet = entry.packet;
    if (auto identity = toIdentity()) {
        identity->sendPacket(*packet);
    }
}

bool THReliableChannel::sendControl()
{
    if (channelId() == 0 || m_finished || state() == THChannelState::Errored || !stillListed()) {
        return false;
    }
    THPacket packet;
    decorate(packet);
    if (packet.header().size() < 2) {
        return false; // only "c": nothing to say
    }
    noteOutActivity();
    if (auto identity = toIdentity()) {
        identity->sendPacket(packet);
    }
    return true;
}

void THReliableChannel::pump()
{
    if (!canTransmit()) {
        return;
    }
    auto self = shared_from_this();
    noteRetransmitStart();
    while (!m_finished && m_nextTransmit < m_sequence && m_nextTransmit < m_outBase + kSendWindow) {
        auto& entry = m_out[static_cast<std::size_t>(m_nextTransmit - m_outBase)];
        ++m_nextTransmit;
        transmit(entry);
    }
    armRetransmit();
}

void THReliableChannel::noteRetransmitStart()
{
    // Nothing in flight yet: the retransmission timeout of what goes out now
    // counts from now, not from the acknowledgement that emptied the window.
    if (m_nextTransmit == m_outBase && m_nextTransmit < m_sequence) {
        m_retransmitFrom = now();
    }
}

void THReliableChannel::sendPacket(THPacket packet)
{
    noteOutActivity();
    auto current = state();
    if (current == THChannelState::Ended || current == THChannelState::Errored || m_finished) {
        return;
    }
    auto self = shared_from_this();
    if (type().empty()) {
        if (auto packetType = packet.header().stringValue("type")) {
            setType(std::move(*packetType));
            if (auto* ctx = context()) {
                CLCLog(ctx->defaultLogger(), CLCLevel::Info, "Channel type set to {}", type());
            }
        }
    }
    bool hasContent = !packet.header().empty() || !packet.body().empty();
    if (hasContent && m_localEnded) {
        // Our side of a half-closed channel has ended: nothing may follow
        // the "end" the peer has been promised.
        if (auto* ctx = context()) {
            CLCLog(ctx->defaultLogger(), CLCLevel::Warning, "not sending on channel {} after its end", channelId());
        }
        return;
    }
    if (!hasContent) {
        // An empty packet is a bare acknowledgement: no number, not kept.
        sendControl();
        return;
    }
    bool ends = packet.header().isTrue("end");
    packet.header().set("seq", m_sequence);
    ++m_sequence;
    std::size_t bytes = packet.body().size() + kPacketOverheadBytes;
    m_out.push_back(OutEntry { std::make_shared<THPacket>(std::move(packet)) });
    m_out.back().bytes = bytes;
    m_outBytes += bytes;
    if (m_outBytes >= kSendBufferHighMark) {
        m_reachedHighMark = true;
    }
    if (ends) {
        m_localEnded = true;
    }
    pump();
    if (ends && !m_finished && (!m_halfClose || m_peerEnded)) {
        changeState(THChannelState::Ended);
        beginDrain();
    }
}

void THReliableChannel::flushOut()
{
    if (channelId() == 0 || m_finished) {
        return;
    }
    auto self = shared_from_this();
    if (auto* ctx = context()) {
        CLCLog(ctx->defaultLogger(), CLCLevel::Debug, "Sending {} packets on channel {}",
            std::min<std::uint64_t>(m_sequence, m_outBase + kSendWindow) - m_outBase, channelId());
    }
    for (std::uint64_t seq = m_outBase; seq < m_nextTransmit && !m_finished; ++seq) {
        transmit(m_out[static_cast<std::size_t>(seq - m_outBase)]);
    }
    noteRetransmitStart();
    while (!m_finished && m_nextTransmit < m_sequence && m_nextTransmit < m_outBase + kSendWindow) {
        auto& entry = m_out[static_cast<std::size_t>(m_nextTransmit - m_outBase)];
        ++m_nextTransmit;
        transmit(entry);
    }
    armRetransmit();
}

// ---- retransmission ----------------------------------------------------------

std::int64_t THReliableChannel::retransmitTimeoutMillis() const
{
    std::int64_t base = kMinRetransmitMillis;
    if (m_srtt) {
        base = std::max(base, *m_srtt + std::max<std::int64_t>(4 * m_rttvar, 50));
    }
    std::int64_t timeout = base;
    for (int i = 0; i < m_backoff && timeout < kMaxRetransmitMillis; ++i) {
        timeout *= 2;
    }
    return std::min(timeout, kMaxRetransmitMillis);
}

std::int64_t THReliableChannel::resendGap() const
{
    if (!m_minRtt) {
        return kDefaultResendGapMillis;
    }
    return std::max<std::int64_t>(10, *m_minRtt * 5 / 4);
}

void THReliableChannel::noteRoundTrip(std::int64_t sample)
{
    sample = std::max<std::int64_t>(sample, 0);
    if (!m_srtt) {
        m_srtt = sample;
        m_rttvar = sample / 2;
    } else {
        std::int64_t deviation = *m_srtt > sample ? *m_srtt - sample : sample - *m_srtt;
        m_rttvar = (3 * m_rttvar + deviation) / 4;
        m_srtt = (7 * *m_srtt + sample) / 8;
    }
    m_minRtt = m_minRtt ? std::min(*m_minRtt, sample) : sample;
}

void THReliableChannel::armRetransmit()
{
    if (m_retransmitTimer != THNoTimer || m_nextTransmit == m_outBase || !canTransmit()) {
        return;
    }
    m_retransmitFrom = now();
    startRetransmitTimer(retransmitTimeoutMillis());
}

void THReliableChannel::startRetransmitTimer(std::int64_t delayMillis)
{
    m_retransmitDeadline = now() + delayMillis;
    m_retransmitTimer = startTimer(delayMillis, &THReliableChannel::onRetransmitTimer);
}

void THReliableChannel::onRetransmitTimer()
{
    m_retransmitTimer = THNoTimer;
    if (!canTransmit() || m_nextTransmit == m_outBase) {
        return;
    }
    // Acknowledgements since the timer was armed moved the deadline on (the
    // timer is left running through them rather than re-armed for each):
    // wait out the rest.
    std::int64_t remaining = m_retransmitFrom + retransmitTimeoutMillis() - now();
    if (remaining > 0) {
        startRetransmitTimer(remaining);
        return;
    }
    auto self = shared_from_this();
    // No acknowledgement moved for a whole timeout: the oldest packets (a
    // lost tail, a lost seq 0, a lost resend) go again; "miss" brings the rest.
    std::int64_t t = now();
    std::int64_t gap = resendGap();
    std::size_t resent = 0;
    for (std::uint64_t seq = m_outBase; seq < m_nextTransmit && resent < kRetransmitBurst && !m_finished; ++seq) {
        auto& entry = m_out[static_cast<std::size_t>(seq - m_outBase)];
        if (t - entry.lastSentAt >= gap) {
            transmit(entry);
            ++resent;
        }
    }
    // A peer of the older kind answers a repeat with nothing: when its last
    // acknowledgement was lost, only a new packet makes it acknowledge again.
    // One goes past the send window per timeout, never past the peer's
    // receive window.
    if (!m_finished && m_nextTransmit < m_sequence && m_nextTransmit < m_outBase + kReceiveWindow) {
        auto& entry = m_out[static_cast<std::size_t>(m_nextTransmit - m_outBase)];
        ++m_nextTransmit;
        transmit(entry);
        ++resent;
    }
    if (m_finished) {
        return;
    }
    if (auto* ctx = context()) {
        CLCLog(ctx->defaultLogger(), CLCLevel::Debug, "channel {} retransmitted {} packets after {} ms", channelId(),
            resent, retransmitTimeoutMillis());
    }
    m_backoff = std::min(m_backoff + 1, 16);
    armRetransmit();
}

void THReliableChannel::resendMissingPackets(const std::vector<std::uint64_t>& seqs)
{
    if (!canTransmit()) {
        return;
    }
    auto self = shared_from_this();
    std::size_t found = 0;
    std::size_t resent = 0;
    std::int64_t t = now();
    std::int64_t gap = resendGap();
    for (auto seq : seqs) {
        if (m_finished) {
            return;
        }
        if (seq < m_outBase || seq >= m_nextTransmit) {
            continue;
        }
        ++found;
        auto& entry = m_out[static_cast<std::size_t>(seq - m_outBase)];
        // A packet is resent once per round trip at most: a peer that lists
        // it on every packet after one early loss gets it once, not n times.
        if (entry.sends == 1 || t - entry.lastSentAt >= gap) {
            transmit(entry);
            ++resent;
        }
    }
    auto* ctx = context();
    if (!ctx) {
        return;
    }
    auto& logger = ctx->defaultLogger();
    if (found != seqs.size()) {
        CLCLog(
            logger, CLCLevel::Warning, "outPacketBuffer returned {} missed packets, we wanted {}", found, seqs.size());
    }
    if (found == 0) {
        CLCLog(logger, CLCLevel::Warning, "outPacketBuffer didnt have packets for resendMissingPackets");
        return;
    }
    CLCLog(logger, CLCLevel::Debug, "resending {} missing packets", resent);
}

void THReliableChannel::processAck(std::uint64_t ack)
{
    if (ack < m_outBase) {
        return;
    }
    if (auto* ctx = context()) {
        CLCLog(ctx->defaultLogger(), CLCLevel::Debug, "clearThrough: {}", ack);
    }
    std::int64_t t = now();
    std::optional<std::int64_t> sample;
    while (!m_out.empty() && m_outBase <= ack) {
        const auto& entry = m_out.front();
        // Only a packet sent once gives an unambiguous round trip.
        if (entry.sends == 1) {
            sample = t - entry.firstSentAt;
        }
        m_outBytes -= std::min(entry.bytes, m_outBytes);
        m_out.pop_front();
        ++m_outBase;
    }
    if (sample) {
        noteRoundTrip(*sample);
    }
    if (m_draining) {
        // The drain timeout counts from the last progress: a slow peer that
        // is still acknowledging gets all of it.
        m_drainStartedAt = t;
    }
    m_backoff = 0;
    // Progress restarts the retransmission timeout; the armed timer notices
    // when it fires. One armed for longer (backed off) would fire late, so
    // that one is re-armed.
    m_retransmitFrom = t;
    if (m_retransmitTimer != THNoTimer && m_retransmitDeadline > t + retransmitTimeoutMillis()) {
        cancel(m_retransmitTimer);
    }
    pump();
    maybeFinishDrain();
    noteOutBytesDropped();
}

void THReliableChannel::noteOutBytesDropped()
{
    if (!m_reachedHighMark || m_outBytes >= kSendBufferLowMark || m_finished) {
        return;
    }
    m_reachedHighMark = false;
    if (auto target = delegate()) {
        auto self = shared_from_this();
        target->channelCanSendMore(*this);
    }
}

// ---- receiving -------------------------------------------------------------

const std::vector<std::uint64_t>& THReliableChannel::missing()
{
    if (!m_missDirty) {
        return m_missCache;
    }
    m_missDirty = false;
    m_missCache.clear();
    if (!m_highestSeen || *m_highestSeen < m_nextExpected) {
        return m_missCache;
    }
    // Every gap up to the highest "seq" seen, but no further than the window.
    std::uint64_t upper = std::min(*m_highestSeen, m_nextExpected + kReceiveWindow - 1);
    for (std::uint64_t seq = m_nextExpected; seq <= upper && m_missCache.size() < kMaxMissSent; ++seq) {
        if (m_inWindow.empty() || !m_inWindow[seq % kReceiveWindow]) {
            m_missCache.push_back(seq);
        }
    }
    return m_missCache;
}

void THReliableChannel::handlePacket(const THPacket& packet)
{
    if (m_finished) {
        return;
    }
    auto self = shared_from_this();
    THChannel::handlePacket(packet);
    if (m_finished || state() == THChannelState::Errored) {
        return;
    }
    // Read field by field: building the header as a JSON object would cost
    // more than the rest of the channel's work on the packet.
    const auto& header = packet.header();
    CLCLogger* logger = context() ? &context()->defaultLogger() : nullptr;

    std::optional<std::uint64_t> seq;
    if (header.contains("seq")) {
        seq = header.unsignedValue("seq");
        if (!seq) {
            if (logger) {
                CLCLogLimited(context()->peerLog(), *logger, CLCLevel::Warning,
                    "dropping a packet with a malformed \"seq\" on channel {}", channelId());
            }
            return;
        }
    }

    std::optional<std::uint64_t> lowestMissing;
    if (header.contains("miss")) {
        std::size_t listed = 0;
        if (auto miss = header.unsignedList("miss", kMaxMissAccepted, listed)) {
            const auto& seqs = *miss;
            if (logger && listed > kMaxMissAccepted) {
                CLCLogLimited(context()->peerLog(), *logger, CLCLevel::Warning,
                    "channel {} acting on {} of {} \"miss\" entries", channelId(), kMaxMissAccepted, listed);
            }
            if (!seqs.empty()) {
                lowestMissing = *std::min_element(seqs.begin(), seqs.end());
                resendMissingPackets(seqs);
            }
        } else if (logger) {
            CLCLogLimited(context()->peerLog(), *logger, CLCLevel::Warning,
                "ignoring a malformed \"miss\" on channel {}", channelId());
        }
        if (m_finished) {
            return;
        }
    }

    if (header.contains("ack")) {
        auto ack = header.unsignedValue("ack");
        if (ack && *ack < m_nextTransmit) {
            // A peer of the older kind sends "ack": 0 before it has delivered
            // anything; the "miss" beside it tells the truth, and what it
            // still lists must stay for resending.
            if (!lowestMissing || *lowestMissing > *ack) {
                processAck(*ack);
            } else if (*lowestMissing > 0) {
                processAck(*lowestMissing - 1);
            }
        } else if (logger) {
            // An "ack" of a packet never sent would purge unsent data.
            CLCLogLimited(context()->peerLog(), *logger, CLCLevel::Warning,
                "ignoring an \"ack\" of nothing we sent on channel {}", channelId());
        }
        if (m_finished) {
            return;
        }
    }

    if (type().empty()) {
        if (auto packetType = header.stringValue("type")) {
            setType(std::move(*packetType));
        }
    }

    if (seq) {
        receiveSequenced(*seq, packet);
    }
}

void THReliableChannel::receiveSequenced(std::uint64_t seq, const THPacket& packet)
{
    CLCLogger* logger = context() ? &context()->defaultLogger() : nullptr;
    if (seq < m_nextExpected) {
        if (logger) {
            CLCLog(*logger, CLCLevel::Warning, "received a packet seq earlier than our lastProcessed position");
        }
        afterReceive(false, true);
        return;
    }
    if (seq - m_nextExpected >= kMaxSeqAhead) {
        if (logger) {
            CLCLogLimited(context()->peerLog(), *logger, CLCLevel::Warning,
                "dropping seq {} on channel {}, far beyond the expected {}", seq, channelId(), m_nextExpected);
        }
        return;
    }
    if (seq > maxSeen()) {
        setMaxSeen(seq);
    }
    bool newGap = m_highestSeen ? seq > *m_highestSeen + 1 : seq > m_nextExpected;
    if (!m_highestSeen || seq > *m_highestSeen) {
        m_highestSeen = seq;
        m_missDirty = true;
    }
    if (seq - m_nextExpected >= kReceiveWindow) {
        // Asked for again (through "miss") once the window reaches it.
        if (logger) {
            CLCLog(*logger, CLCLevel::Debug, "seq {} is beyond the receive window of channel {}", seq, channelId());
        }
        afterReceive(newGap, false);
        return;
    }
    if (!m_inWindow.empty() && m_inWindow[seq % kReceiveWindow]) {
        afterReceive(false, false);
        return;
    }
    if (logger && logger->passes(CLCLevel::Info)) {
        CLCLog(*logger, CLCLevel::Info, "Putting on the incoming buffer: seq {}, {} body bytes", seq,
            packet.body().size());
    }
    m_missDirty = true;
    if (seq == m_nextExpected && canDeliver()) {
        // In order, the usual case: delivered from the line's packet itself
        // rather than through a copy parked in the window.
        auto self = shared_from_this();
        if (deliver(packet)) {
            delegateHandlePackets();
        }
    } else if (park(seq, packet)) {
        delegateHandlePackets();
    }
    afterReceive(newGap, false);
}

bool THReliableChannel::canDeliver() const
{
    // Seq 0 of an inbound channel goes to the ready handler; everything else
    // needs a delegate, or it would be acknowledged unheard.
    return !m_ready || delegate() != nullptr;
}

bool THReliableChannel::park(std::uint64_t seq, const THPacket& packet)
{
    std::size_t bytes = packet.body().size() + packet.jsonLength() + kPacketOverheadBytes;
    auto identity = toIdentity();
    if (!identity || !identity->chargeInboundBytes(bytes)) {
        // Left out of the window, so "miss" asks for it again later.
        if (auto* ctx = context()) {
            CLCLog(ctx->defaultLogger(), CLCLevel::Debug,
                "inbound buffer of the peer is full; not keeping seq {} on channel {}", seq, channelId());
        }
        return false;
    }
    if (m_inWindow.empty()) {
        m_inWindow.resize(kReceiveWindow);
    }
    m_inWindow[seq % kReceiveWindow] = packet;
    ++m_inCount;
    m_inBytes += bytes;
    return true;
}

void THReliableChannel::releaseInBytes(std::size_t bytes)
{
    bytes = std::min(bytes, m_inBytes);
    m_inBytes -= bytes;
    if (bytes > 0) {
        if (auto identity = toIdentity()) {
            identity->refundInboundBytes(bytes);
        }
    }
}

void THReliableChannel::delegateDidChange()
{
    // Out of the setter's call: the new delegate gets what was held back
    // once whoever set it has finished.
    if (!m_finished && m_inCount > 0 && m_heldTimer == THNoTimer) {
        m_heldTimer = startTimer(0, &THReliableChannel::deliverHeld);
    }
}

void THReliableChannel::deliverHeld()
{
    m_heldTimer = THNoTimer;
    if (m_finished) {
        return;
    }
    auto self = shared_from_this();
    delegateHandlePackets();
    afterReceive(false, false);
}

void THReliableChannel::delegateHandlePackets()
{
    if (m_inWindow.empty()) {
        return;
    }
    auto self = shared_from_this();
    while (m_inCount > 0 && !m_finished && canDeliver()) {
        auto& slot = m_inWindow[m_nextExpected % kReceiveWindow];
        if (!slot) {
            break;
        }
        THPacket packet = std::move(*slot);
        slot.reset();
        --m_inCount;
        releaseInBytes(packet.body().size() + packet.jsonLength() + kPacketOverheadBytes);
        if (!deliver(packet)) {
            break;
        }
    }
}

bool THReliableChannel::deliver(const THPacket& packet)
{
    m_lastProcessed = m_nextExpected;
    m_delivered = true;
    ++m_nextExpected;
    m_missDirty = true;
    m_missInterval = kMissRepeatMillis;
    bool newEnd = packet.header().isTrue("end") && !m_peerEnded;
    // Anything a peer numbers after its "end" is not delivered.
    bool deliverable = !m_peerEnded;
    auto noteEnd = [this, newEnd] {
        if (newEnd) {
            // Marked and acknowledged before the application hears of it, so
            // that a delegate closing the channel from its handler leaves a
            // channel that lingers to acknowledge repeats of the "end"
            // (unacknowledged, the peer would resend it until it gives up).
            m_peerEnded = true;
            sendControl();
        }
    };

    if (!m_ready) {
        // Seq 0 of an inbound channel: the channel's first packet, which
        // the application gets through the switch's channelReady.
        m_ready = true;
        cancel(m_lifeTimer);
        changeState(THChannelState::Open);
        noteEnd();
        if (m_readyHandler) {
            auto handler = m_readyHandler;
            handler(*this, packet);
        }
        if (!m_finished && !delegate()) {
            // Nobody took the channel (yet): what follows is held, and the
            // channel closes if that stays so.
            armLife(kReadyTimeoutMillis);
        }
    } else if (deliverable) {
        noteEnd();
        auto current = state();
        if (current != THChannelState::Ended && current != THChannelState::Errored && delegate()) {
            // The delegate may replace itself; keep this one for the call.
            auto target = delegate();
            target->channelHandlePacket(*this, packet);
        }
    }
    if (m_finished || state() == THChannelState::Errored) {
        return false;
    }
    if (newEnd) {
        if (m_halfClose && !m_localEnded) {
            // Only the peer's direction has ended: the answer goes out on
            // this channel still.
            return true;
        }
        if (state() != THChannelState::Ended) {
            changeState(THChannelState::Ended);
        }
        close();
        return false;
    }
    return true;
}

void THReliableChannel::afterReceive(bool newGap, bool repeated)
{
    if (m_finished) {
        return;
    }
    // Packets held for a delegate are not gaps: only what is missing is
    // asked for.
    bool gaps = m_highestSeen && *m_highestSeen >= m_nextExpected && !missing().empty();
    if (gaps) {
        if (newGap) {
            if (auto* ctx = context()) {
                CLCLog(ctx->defaultLogger(), CLCLevel::Warning, "sequence out of order {} expecting {}", *m_highestSeen,
                    m_nextExpected);
            }
            // Ask for a new gap at once; the list carries every older gap too.
            sendControl();
            m_missInterval = kMissRepeatMillis;
            cancel(m_missTimer);
        }
        armMissRepeat();
    } else {
        cancel(m_missTimer);
        m_missInterval = kMissRepeatMillis;
    }
    if (!m_delivered) {
        return;
    }
    if (repeated && now() - m_lastAckSentAt >= kRepeatAckGapMillis) {
        // The peer resends what we delivered: our acknowledgement was lost.
        sendControl();
        return;
    }
    if (m_lastAckSent && *m_lastAckSent == m_lastProcessed) {
        return;
    }
    std::uint64_t unacknowledged = m_lastAckSent ? m_lastProcessed - *m_lastAckSent : m_lastProcessed + 1;
    if (unacknowledged >= kAckEvery) {
        sendControl();
    } else {
        armAck();
    }
}

void THReliableChannel::armAck()
{
    if (m_ackTimer == THNoTimer) {
        m_ackTimer = startTimer(kAckDelayMillis, &THReliableChannel::checkAckPing);
    }
}

void THReliableChannel::checkAckPing()
{
    m_ackTimer = THNoTimer;
    if (m_finished || !m_delivered) {
        return;
    }
    if (!m_lastAckSent || *m_lastAckSent != m_lastProcessed) {
        sendControl();
    }
}

void THReliableChannel::armMissRepeat()
{
    if (m_missTimer == THNoTimer) {
        m_missTimer = startTimer(m_missInterval, &THReliableChannel::onMissRepeat);
    }
}

void THReliableChannel::onMissRepeat()
{
    m_missTimer = THNoTimer;
    if (m_finished || !m_highestSeen || *m_highestSeen < m_nextExpected || missing().empty()) {
        return;
    }
    auto self = shared_from_this();
    // Our "miss" or the resend it asked for may have been lost; ask again,
    // less often each time nothing arrives.
    sendControl();
    m_missInterval = std::min(m_missInterval * 2, kMaxMissRepeatMillis);
    armMissRepeat();
}
