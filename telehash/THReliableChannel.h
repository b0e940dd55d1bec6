#pragma once

#include "THChannel.h"
#include "runtime/THScheduler.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A channel that delivers every packet exactly once and in order. Each packet
// with content carries "seq" (0, 1, 2, ... per direction); every packet
// carries "ack" (the last "seq" handed to the application, left out until
// something has been) and, while packets are awaited, "miss" (the awaited
// "seq"s, ascending). Sent packets are kept until acknowledged and resent
// when the peer lists them in "miss" or when the retransmission timer finds
// them unacknowledged.
//
// Memory and traffic per channel are bounded: at most kSendWindow packets
// are in flight (later ones wait in the outgoing buffer, unsent), at most
// kReceiveWindow packets past the next expected one are buffered, "miss"
// lists are capped both ways, and any one packet is resent at most once per
// round trip.
//
// Inbound channels for the line: a packet carrying "seq" on an unknown id of
// the peer's numbering makes a channel with makeInbound(), even when it is
// not seq 0 (the first packet, the only one carrying "type", may have been
// lost). The channel stays opening, buffers, asks for the gap with "miss"
// and, once seq 0 has arrived, sets itself open and calls its ready handler
// with seq 0 as the channel's first packet; the handler tells the switch's
// delegate (`channelReady`), which sets the channel's delegate. The packets
// after seq 0 then reach that delegate in order.
class THReliableChannel : public THChannel
{
public:
    // Packets past the next expected "seq" that are buffered; later ones are
    // dropped (and asked for again once the window has moved).
    static constexpr std::uint64_t kReceiveWindow = 256;
    // Sent but unacknowledged packets at most; never above kReceiveWindow.
    static constexpr std::uint64_t kSendWindow = 128;
    // Entries of a "miss" list we send / act on.
    static constexpr std::size_t kMaxMissSent = 100;
    static constexpr std::size_t kMaxMissAccepted = kReceiveWindow;
    // A "seq" this far past the next expected one cannot come from a peer
    // that keeps to any window: it is ignored outright.
    static constexpr std::uint64_t kMaxSeqAhead = 16 * kReceiveWindow;
    // Acknowledge at once after this many deliveries; otherwise this long
    // after a delivery. An eighth of the send window: the sender still hears
    // several times per window, and a bulk transfer spends a sixteenth of
    // its datagrams on acknowledgements rather than a quarter.
    static constexpr std::uint64_t kAckEvery = 16;
    static constexpr std::int64_t kAckDelayMillis = 1000;
    // Retransmission timeout bounds; the lower one stays above the peer's
    // delayed acknowledgement so that a quiet tail is not resent needlessly.
    static constexpr std::int64_t kMinRetransmitMillis = 1200;
    static constexpr std::int64_t kMaxRetransmitMillis = 30000;
    // Packets resent per retransmission timeout; the rest are asked for by
    // the peer's "miss" once the oldest has filled its gap.
    static constexpr std::size_t kRetransmitBurst = 4;
    // A packet resent before any round trip was measured is not resent again
    // for this long.
    static constexpr std::int64_t kDefaultResendGapMillis = 200;
    // While packets are awaited the "miss" list is repeated, first after this
    // long, then backing off to the maximum.
    static constexpr std::int64_t kMissRepeatMillis = 200;
    static constexpr std::int64_t kMaxMissRepeatMillis = 8000;
    // A channel that sent "end" leaves once all is acknowledged, or after
    // this long without an acknowledgement moving; one that received "end"
    // stays this long to acknowledge repeats of it.
    static constexpr std::int64_t kDrainTimeoutMillis = 60000;
    static constexpr std::int64_t kEndLingerMillis = 10000;
    // An inbound channel whose seq 0 never arrives gives up after this long.
    static constexpr std::int64_t kReadyTimeoutMillis = 60000;
    // A repeated packet is answered with an acknowledgement at most this often.
    static constexpr std::int64_t kRepeatAckGapMillis = 50;
    // Writers of bulk data keep bufferedBytes() under the high mark; once it
    // has reached it, the delegate hears channelCanSendMore when it falls
    // below the low mark.
    static constexpr std::size_t kSendBufferHighMark = 256 * 1024;
    static constexpr std::size_t kSendBufferLowMark = 64 * 1024;
    // What one kept packet is counted as besides its body (header, entry).
    static constexpr std::size_t kPacketOverheadBytes = 64;

    // Called once, when seq 0 of an inbound channel has arrived (the channel
    // has just entered the open state); `firstPacket` is seq 0.
    using ReadyHandler = std::function<void(THReliableChannel& channel, const THPacket& firstPacket)>;

    // An outbound channel to `identity` (opening, no id until the switch binds it).
    explicit THReliableChannel(std::shared_ptr<THIdentity> identity);
    // For the line: an inbound channel with the peer's id, opening, not yet
    // ready. The caller enters it in the identity's channels, sets the ready
    // handler and then hands it the packet. It must not set the channel open
    // nor report it itself: the channel does so when seq 0 arrives.
    static std::shared_ptr<THReliableChannel> makeInbound(
        const std::shared_ptr<THIdentity>& identity, std::uint64_t channelId);
    ~THReliableChannel() override;

    bool isReliable() const override { return true; }

    void setState(THChannelState state) override;
    void sendPacket(THPacket packet) override;
    void handlePacket(const THPacket& packet) override;
    // Sends "end" (numbered, so it is delivered after everything before it)
    // and ends the channel. It stays in the identity's table until the peer
    // has acknowledged all (or kDrainTimeoutMillis passed), resending and
    // serving "miss" meanwhile.
    void close() override;

    void setReadyHandler(ReadyHandler handler) { m_readyHandler = std::move(handler); }

    // Request/response channels (THTP) end each direction on its own: with
    // half-close set, "end" sent stops only our sending (the channel stays
    // open to receive the answer) and "end" received stops only the peer's
    // (we can still answer). Once both directions have ended the channel
    // ends and drains or lingers as for any "end"; close() still ends it
    // outright. An inbound channel must have it set in the switch delegate's
    // channelReadyTypeFirstPacket, before its first packet's "end" counts.
    void setHalfClose(bool halfClose) { m_halfClose = halfClose; }
    bool isHalfClose() const { return m_halfClose; }
    // Whether we have sent, or the peer has sent, "end".
    bool hasSentEnd() const { return m_localEnded; }
    bool hasReceivedEnd() const { return m_peerEnded; }
    // False for an inbound channel until its seq 0 has arrived.
    bool isReady() const { return m_ready; }

    // Sends what the outgoing buffer holds (within the send window), in
    // order; called by the line when it is finished.
    void flushOut();

    // The "seq" of the next packet with content.
    std::uint64_t sequence() const { return m_sequence; }
    // The "seq" that must be delivered next.
    std::uint64_t nextExpectedSequence() const { return m_nextExpected; }
    // The "seq" last delivered; none until something has been.
    std::optional<std::uint64_t> lastProcessed() const;
    // The "ack" last sent; none until one has been.
    std::optional<std::uint64_t> lastAck() const { return m_lastAckSent; }
    // The "seq"s awaited (as the next "miss" list will carry them).
    const std::vector<std::uint64_t>& missing();

    // Packets kept for the peer: sent and unacknowledged, plus unsent ones.
    std::size_t outPacketCount() const { return m_out.size(); }
    // What those packets hold in bytes. sendPacket never drops: a writer of
    // bulk data paces itself on this (see canSendMore and the delegate's
    // channelCanSendMore).
    std::size_t bufferedBytes() const { return m_outBytes; }
    // Whether a writer should go on writing now.
    bool canSendMore() const { return m_outBytes < kSendBufferHighMark; }
    // Of those, the ones sent at least once.
    std::size_t inFlightCount() const { return static_cast<std::size_t>(m_nextTransmit - m_outBase); }
    // Received packets waiting for an earlier one, or for a delegate: a
    // packet is acknowledged only once a delegate (or, for seq 0 of an
    // inbound channel, the ready handler) has received it.
    std::size_t inPacketCount() const { return m_inCount; }
    // The bytes of those packets, charged to the peer's inbound budget.
    std::size_t inBufferedBytes() const { return m_inBytes; }
    // True while an ended channel waits for its last acknowledgements.
    bool isDraining() const { return m_draining; }
    // The current retransmission timeout, backoff included.
    std::int64_t retransmitTimeoutMillis() const;

protected:
    void delegateDidChange() override;

private:
    struct OutEntry
    {
        // Shared so a send in progress keeps it alive without copying it.
        std::shared_ptr<THPacket> packet;
        std::int64_t firstSentAt = 0;
        std::int64_t lastSentAt = 0;
        std::uint32_t sends = 0;
        std::size_t bytes = 0;
    };

    std::int64_t now() const;
    bool stillListed() const;
    bool canTransmit() const;
    void transmit(OutEntry& entry);
    void decorate(THPacket& packet);
    void pump();
    void noteRetransmitStart();
    bool sendControl();
    void resendMissingPackets(const std::vector<std::uint64_t>& seqs);
    void processAck(std::uint64_t ack);
    void receiveSequenced(std::uint64_t seq, const THPacket& packet);
    void delegateHandlePackets();
    bool canDeliver() const;
    bool park(std::uint64_t seq, const THPacket& packet);
    void releaseInBytes(std::size_t bytes);
    void deliverHeld();
    bool deliver(const THPacket& packet);
    void noteOutBytesDropped();
    void afterReceive(bool newGap, bool repeated);
    void noteRoundTrip(std::int64_t sample);
    std::int64_t resendGap() const;

    void armRetransmit();
    void startRetransmitTimer(std::int64_t delayMillis);
    void onRetransmitTimer();
    void armAck();
    void checkAckPing();
    void armMissRepeat();
    void onMissRepeat();
    void armLife(std::int64_t delayMillis);
    void onLifeTimer();

    void changeState(THChannelState state);
    void beginDrain();
    void maybeFinishDrain();
    void finish();
    void stopTimers();
    void cancel(THTimerId& timer);
    template <typename F> THTimerId startTimer(std::int64_t delayMillis, F member);

    // Sending.
    std::uint64_t m_sequence = 0;
    std::deque<OutEntry> m_out; // "seq" m_outBase onwards
    std::size_t m_outBytes = 0;
    bool m_reachedHighMark = false;
    std::uint64_t m_outBase = 0;
    std::uint64_t m_nextTransmit = 0; // first "seq" never sent
    std::optional<std::int64_t> m_srtt;
    std::int64_t m_rttvar = 0;
    std::optional<std::int64_t> m_minRtt;
    int m_backoff = 0;
    // When the running retransmission timeout started: the last arming, the
    // last acknowledgement that moved, or the first send after an idle spell.
    std::int64_t m_retransmitFrom = 0;
    // When the armed retransmission timer fires.
    std::int64_t m_retransmitDeadline = 0;

    // Receiving.
    std::vector<std::optional<THPacket>> m_inWindow; // by seq % kReceiveWindow
    std::size_t m_inCount = 0;
    std::size_t m_inBytes = 0;
    std::uint64_t m_nextExpected = 0;
    std::optional<std::uint64_t> m_highestSeen; // within kMaxSeqAhead
    bool m_delivered = false;
    std::uint64_t m_lastProcessed = 0;
    std::optional<std::uint64_t> m_lastAckSent;
    std::int64_t m_lastAckSentAt = 0;
    std::vector<std::uint64_t> m_missCache;
    bool m_missDirty = false;
    std::int64_t m_missInterval = kMissRepeatMillis;

    // Life cycle.
    bool m_ready = true;
    ReadyHandler m_readyHandler;
    bool m_draining = false;
    bool m_peerEnded = false;
    bool m_localEnded = false;
    bool m_halfClose = false;
    bool m_finished = false;
    bool m_changingState = false;
    std::int64_t m_drainStartedAt = 0;

    THTimerId m_retransmitTimer = THNoTimer;
    THTimerId m_ackTimer = THNoTimer;
    THTimerId m_missTimer = THNoTimer;
    THTimerId m_lifeTimer = THNoTimer;
    THTimerId m_heldTimer = THNoTimer;
};
