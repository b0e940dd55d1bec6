// What a reliable channel holds, in bytes and for whom: packets that arrive
// before a delegate is set are held, not acknowledged; a paced writer is told
// when it may go on; what one peer makes us buffer is bounded in bytes.

#include "THChannelTestPipe.h"
#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

// The encode and packetData round trip matters because the tests count buffered bytes, and a
// packet built only from JSON has not been through the decoder. Both results are dereferenced
// directly, so pass only values that encode and parse.
THPacket dataPacket(CLCLogger& log, std::uint64_t id, std::uint64_t seq, std::size_t bodyBytes = 10)
{
    THPacket packet(json { { "c", id }, { "seq", seq } });
    packet.setBody(THBytes(bodyBytes, 0x5a));
    // As it would arrive off a line: decoded, header length known.
    auto bytes = packet.encode(log);
    return *THPacket::packetData(log, *bytes);
}

// Looks for the key and not its value, so an "ack" of 0 counts as an acknowledgement too.
bool anyAck(const std::vector<THPacket>& sent)
{
    for (const auto& packet : sent) {
        if (packet.json().contains("ack")) {
            return true;
        }
    }
    return false;
}

TEST(THReliableChannelBuffer, PacketsWaitForADelegateAndAreAcknowledgedOnlyOnceDelivered)
{
    THSimulator sim(1);
    THPipeEnd end(sim, "a", 0x0a000001, 0);
    constexpr std::uint64_t kId = 3;
    auto channel = std::make_shared<THReliableChannel>(end.peer);
    channel->setChannelId(kId);
    // The test wires the channel up by hand: it enters the peer's table and is forced to Open, so
    // handlePacket() can be called directly with no opening exchange.
    end.peer->channels()[kId] = channel;
    channel->setState(THChannelState::Open);

    for (std::uint64_t seq = 0; seq < 5; ++seq) {
        channel->handlePacket(dataPacket(end.context->defaultLogger(), kId, seq));
    }
    // Five simulated seconds give a delayed acknowledgement time to go out, so finding none means
    // it was withheld and not merely still pending.
    sim.runFor(5000);
    EXPECT_FALSE(anyAck(end.line->sent)) << "acknowledged what nobody received";
    EXPECT_EQ(channel->inPacketCount(), 5u);
    EXPECT_GT(channel->inBufferedBytes(), 0u);
    // This is the peer's only channel, so the peer's total must equal the channel's own count.
    EXPECT_EQ(end.peer->inboundBufferedBytes(), channel->inBufferedBytes());
    EXPECT_FALSE(channel->lastProcessed());

    auto delegate = std::make_shared<THRecordingDelegate>();
    channel->setDelegate(delegate);
    // Not from inside the setter: the caller finishes setting up first.
    EXPECT_TRUE(delegate->packets.empty());
    // Delivery and the delayed acknowledgement both need simulated time; setDelegate() alone
    // delivers nothing.
    sim.runFor(1500);
    ASSERT_EQ(delegate->packets.size(), 5u);
    for (std::uint64_t seq = 0; seq < 5; ++seq) {
        EXPECT_EQ(THChannel::headerUnsigned(delegate->packets[seq].json(), "seq"), seq);
    }
    ASSERT_TRUE(anyAck(end.line->sent));
    // Acknowledgements are cumulative: the last one names 4, the highest of seq 0 to 4, and so
    // covers all five packets.
    EXPECT_EQ(THChannel::headerUnsigned(end.line->sent.back().json(), "ack"), 4u);
    EXPECT_EQ(channel->inBufferedBytes(), 0u);
    EXPECT_EQ(end.peer->inboundBufferedBytes(), 0u);
    end.peer->tearDown();
}

TEST(THReliableChannelBuffer, InboundChannelNobodyTakesIsClosed)
{
    THPipePair pair(1);
    auto& b = pair.b;
    // b's application looks at the first packet but never takes the channel.
    b.inboundDelegate = nullptr;
    auto sender = pair.openFromA(1, std::make_shared<THRecordingDelegate>());
    for (int i = 0; i < 3; ++i) {
        sender->sendPacket(THPacket(json { { "n", i } }));
    }
    pair.sim.runFor(5000);
    ASSERT_EQ(b.readyChannels.size(), 1u);
    auto held = b.readyChannels[0];
    // Of the three packets sent, seq 0 was handed over with the ready channel, which leaves seq 1
    // and 2 held.
    EXPECT_EQ(held->inPacketCount(), 2u);
    EXPECT_EQ(sender->outPacketCount(), 2u) << "seq 1 and 2 must stay unacknowledged";
    // Runs past the ready timeout with a margin. The channel must then leave Open and return its
    // held bytes to the peer's count.
    pair.sim.runFor(THReliableChannel::kReadyTimeoutMillis + 5000);
    EXPECT_NE(held->state(), THChannelState::Open);
    EXPECT_EQ(b.peer->inboundBufferedBytes(), 0u);
}

// Writes `total` bodies, never past canSendMore(), going on when told.
class PacedWriter : public THRecordingDelegate
{
public:
    PacedWriter(std::size_t total, std::size_t bodyBytes)
        : m_total(total)
        , m_bodyBytes(bodyBytes)
    {
    }

    // Resumes the same loop where it stopped, since `written` persists between calls. The cast
    // requires that this delegate is set only on a THReliableChannel.
    void channelCanSendMore(THChannel& channel) override
    {
        ++wakeUps;
        write(static_cast<THReliableChannel&>(channel));
    }

    void write(THReliableChannel& channel)
    {
        // canSendMore() is asked before each packet, so the buffer can pass the mark by one packet
        // at most.
        while (written < m_total && channel.canSendMore()) {
            THPacket packet(json { { "n", written } });
            packet.setBody(THBytes(m_bodyBytes, static_cast<std::uint8_t>(written)));
            channel.sendPacket(std::move(packet));
            ++written;
            // Sampled right after a send, when the buffer is fullest: no simulated time passes
            // inside the loop, so no acknowledgement can drain it in between.
            peakBuffered = std::max(peakBuffered, channel.bufferedBytes());
        }
    }

    std::size_t written = 0;
    std::size_t wakeUps = 0;
    std::size_t peakBuffered = 0;

private:
    std::size_t m_total;
    std::size_t m_bodyBytes;
};

class THReliableChannelPacingSim : public THSimSeedTest
{
};

TEST_P(THReliableChannelPacingSim, WriterPacedOnBufferedBytesDeliversEverything)
{
    constexpr std::size_t kPackets = 3000;
    constexpr std::size_t kBody = 1000;
    THPipePair pair(seed());
    THPipeConditions conditions;
    conditions.loss = 0.05;
    conditions.reorder = 0.05;
    conditions.serializeMicros = 100;
    pair.setConditions(conditions);
    pair.a.line->recordSent = false;
    pair.b.line->recordSent = false;
    auto writer = std::make_shared<PacedWriter>(kPackets, kBody);
    auto channel = pair.openFromA(1, writer);
    // The test makes only this first call. What remains of the 3000 packets is written from
    // channelCanSendMore(), so a missing wake-up would make the run below time out.
    writer->write(*channel);
    EXPECT_LT(writer->written, kPackets) << "the first burst should stop at the high mark";

    // The first packet lands in readyFirstPackets and the others at the inbound delegate, so the
    // total is 1 + 2999 = 3000.
    ASSERT_TRUE(pair.sim.runUntil(
        [&] { return pair.b.inboundDelegate->packets.size() + pair.b.readyFirstPackets.size() == kPackets; }, 600000));
    EXPECT_EQ(writer->written, kPackets);
    EXPECT_GT(writer->wakeUps, 0u);
    // The worst case is a check that passes just under the high mark and then adds one 1000-byte
    // body plus its overhead.
    EXPECT_LT(
        writer->peakBuffered, THReliableChannel::kSendBufferHighMark + kBody + THReliableChannel::kPacketOverheadBytes);
    // Lets the last acknowledgements come back, after which the sender must hold nothing.
    pair.sim.runFor(5000);
    EXPECT_EQ(channel->bufferedBytes(), 0u);
    // In order, each exactly once.
    for (std::size_t i = 0; i < pair.b.inboundDelegate->packets.size(); ++i) {
        // Packet 0 went to readyFirstPackets, so index 0 holds n = 1. The fallback ~0ull matches
        // no index, so a packet without "n" fails.
        EXPECT_EQ(pair.b.inboundDelegate->packets[i].json().value("n", ~0ull), i + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, THReliableChannelPacingSim, ::testing::ValuesIn(simSeeds()), simSeedName);

TEST(THReliableChannelBuffer, OnePeerCannotMakeUsBufferBeyondItsBudget)
{
    THSimulator sim(1);
    THPipeEnd end(sim, "a", 0x0a000001, 0);
    constexpr std::size_t kBody = 1000;
    constexpr std::size_t kChannels = 64;
    std::vector<std::shared_ptr<THReliableChannel>> channels;
    std::size_t parked = 0;
    // Every channel gets everything but its seq 0, so nothing can be
    // delivered and all of it would be buffered.
    for (std::size_t i = 0; i < kChannels; ++i) {
        // Gives distinct, even, nonzero ids: 2 for i = 0, up to 128 for i = 63.
        std::uint64_t id = 2 * i + 2;
        auto channel = THReliableChannel::makeInbound(end.peer, id);
        end.peer->channels()[id] = channel;
        channels.push_back(channel);
        // Stops short of the receive window, so the window alone gives no reason to refuse these
        // packets and the peer-wide budget is what gets tested.
        for (std::uint64_t seq = 1; seq < THReliableChannel::kReceiveWindow; ++seq) {
            channel->handlePacket(dataPacket(end.context->defaultLogger(), id, seq, kBody));
        }
        parked += channel->inPacketCount();
        // Checked after each channel, so an overshoot shows where it happens and not only in the
        // final total.
        ASSERT_LE(end.peer->inboundBufferedBytes(), THIdentity::kMaxInboundBufferedBytes);
    }
    // Fewer packets were parked than offered, which proves that some were refused; kBody cancels
    // out on both sides.
    EXPECT_LT(parked * kBody, kChannels * (THReliableChannel::kReceiveWindow - 1) * kBody);
    // The lower bound keeps the test from passing when next to nothing is buffered.
    EXPECT_GT(end.peer->inboundBufferedBytes(), THIdentity::kMaxInboundBufferedBytes / 2);
    // Closing the channels gives the budget back.
    for (auto& channel : channels) {
        channel->close();
    }
    // No simulated time runs between close() and this check, so the bytes must be given back at
    // once.
    EXPECT_EQ(end.peer->inboundBufferedBytes(), 0u);
    end.peer->tearDown();
}

} // namespace
