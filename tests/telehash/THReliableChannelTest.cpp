// One reliable channel driven by hand: the test plays the peer, injecting
// packets and reading what the channel put on the wire.

#include "THChannelTestPipe.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

// Holds one open channel with no real peer behind it. receive() hands a packet straight to the
// channel, and the pipe's line collects what the channel sends. Simulated time stands still until
// a test calls sim.runFor, so a reaction seen before that call came directly from the packet and
// not from a timer.
struct ReliableFixture
{
    explicit ReliableFixture(std::uint64_t seed = 1)
        : sim(seed)
        , end(sim, "a", 0x0a000001, 0)
    {
        // Binding goes delegate, id, table, then Open. Opening comes last because it releases
        // queued packets, which need the channel id in their header.
        channel = std::make_shared<THReliableChannel>(end.peer);
        channel->setDelegate(delegate);
        channel->setChannelId(kId);
        end.peer->channels()[kId] = channel;
        channel->setState(THChannelState::Open);
    }
    // Runs before the members are destroyed, so the peer is torn down while the simulator and the
    // pipe still exist.
    ~ReliableFixture() { end.peer->tearDown(); }

    // Plays one packet from the peer. The channel id is filled in here, so tests give just the
    // fields they are about.
    void receive(json header, THBytes body = {})
    {
        THPacket packet(std::move(header));
        packet.json()["c"] = kId;
        packet.setBody(std::move(body));
        channel->handlePacket(packet);
    }
    // "n" is payload; the channel assigns the seq itself. On a fresh channel the two run alike, so
    // sendData(3) produces seq 0, 1 and 2.
    void sendData(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            channel->sendPacket(THPacket(json { { "n", i } }));
        }
    }
    const std::vector<THPacket>& sent() const { return end.line->sent; }
    // Needs at least one sent packet, since back() on an empty vector is undefined; tests that are
    // unsure check sent() first.
    const json& lastSent() const { return end.line->sent.back().json(); }
    // Counts the first transmission too, so 2 means one resend. Bare acknowledgements have no
    // "seq" and compare unequal to every number.
    std::size_t transmissionsOf(std::uint64_t seq) const
    {
        return std::count_if(sent().begin(), sent().end(),
            [&](const THPacket& p) { return THChannel::headerUnsigned(p.json(), "seq") == seq; });
    }
    std::vector<std::uint64_t> deliveredSeqs() const
    {
        std::vector<std::uint64_t> seqs;
        for (const auto& p : delegate->packets) {
            // A delivered packet without a usable seq shows up as the largest 64-bit value, which
            // makes the comparison fail instead of hiding the packet.
            seqs.push_back(THChannel::headerUnsigned(p.json(), "seq").value_or(~0ull));
        }
        return seqs;
    }

    static constexpr std::uint64_t kId = 3;
    // Declared before the pipe end, which is built from it and must be destroyed first.
    THSimulator sim;
    THPipeEnd end;
    std::shared_ptr<THRecordingDelegate> delegate = std::make_shared<THRecordingDelegate>();
    std::shared_ptr<THReliableChannel> channel;
};

TEST(THReliableChannelTest, GapIsAskedForAndFilledInOrder)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 }, { "n", "a" } });
    EXPECT_EQ(f.deliveredSeqs(), (std::vector<std::uint64_t> { 0 }));
    // Seq 1 is absent, so 2 is buffered and the delivered list stays at one entry.
    f.receive({ { "seq", 2 } });
    EXPECT_EQ(f.deliveredSeqs().size(), 1u);
    // At once: a bare packet asking for 1 and acknowledging 0.
    ASSERT_FALSE(f.sent().empty());
    EXPECT_FALSE(f.lastSent().contains("seq"));
    EXPECT_EQ(f.lastSent()["miss"], json::array({ 1 }));
    EXPECT_EQ(f.lastSent()["ack"], 0);
    // Filling the hole releases the buffered 2 in the same call, with no further packet needed.
    f.receive({ { "seq", 1 } });
    EXPECT_EQ(f.deliveredSeqs(), (std::vector<std::uint64_t> { 0, 1, 2 }));
    EXPECT_TRUE(f.channel->missing().empty());
}

TEST(THReliableChannelTest, RepeatedSeqIsIgnoredAndDeliveryContinues)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 } });
    // The second copy must not move the expected position: it stays at 1, so the next packet is
    // still delivered.
    f.receive({ { "seq", 0 } });
    f.receive({ { "seq", 1 } });
    EXPECT_EQ(f.deliveredSeqs(), (std::vector<std::uint64_t> { 0, 1 }));
    EXPECT_TRUE(f.sim.log("a").contains("received a packet seq earlier than our lastProcessed position"));
}

TEST(THReliableChannelTest, NoAckIsSentBeforeAnythingWasDelivered)
{
    ReliableFixture f;
    f.sendData(1);
    ASSERT_EQ(f.sent().size(), 1u);
    EXPECT_EQ(f.lastSent()["seq"], 0);
    EXPECT_EQ(f.lastSent()["c"], ReliableFixture::kId);
    // An "ack" of 0 states that seq 0 arrived. With nothing delivered the field has to be absent,
    // not zero.
    EXPECT_FALSE(f.lastSent().contains("ack"));
    EXPECT_FALSE(f.lastSent().contains("miss"));
    // A bare acknowledgement with nothing to acknowledge is not sent at all.
    f.channel->sendPacket(THPacket());
    EXPECT_EQ(f.sent().size(), 1u);
}

TEST(THReliableChannelTest, DeliveringSeq0IsAcknowledged)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 } });
    // In-order delivery is acknowledged after a delay, unlike a gap, which is reported at once.
    EXPECT_TRUE(f.sent().empty());
    f.sim.runFor(THReliableChannel::kAckDelayMillis);
    ASSERT_EQ(f.sent().size(), 1u);
    EXPECT_EQ(f.lastSent(), (json { { "c", ReliableFixture::kId }, { "ack", 0 } }));
    EXPECT_EQ(f.channel->lastAck(), 0u);
}

TEST(THReliableChannelTest, AcknowledgesPromptlyWhileDataFlows)
{
    ReliableFixture f;
    constexpr auto every = THReliableChannel::kAckEvery;
    // Seqs run to 4 * every - 1, while the last "ack" need reach just 3 * every. That leaves
    // nearly one group of kAckEvery packets unacknowledged, as the delay timer cannot fire here.
    for (std::uint64_t seq = 0; seq < 4 * every; ++seq) {
        f.receive({ { "seq", seq } });
    }
    // No time passed, yet the peer has heard of most of it.
    ASSERT_GE(f.sent().size(), 3u);
    EXPECT_GE(THChannel::headerUnsigned(f.lastSent(), "ack").value_or(0), 3 * every);
}

TEST(THReliableChannelTest, BareAcknowledgementCarriesNoSeqAndIsNotKept)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 } });
    f.receive({ { "seq", 2 } });
    // A packet with an empty header is a request to acknowledge. It gets the current "ack" and
    // "miss" but uses up no seq, so the out buffer stays empty and the next data packet would
    // still be seq 0.
    f.channel->sendPacket(THPacket());
    EXPECT_EQ(f.lastSent(), (json { { "c", ReliableFixture::kId }, { "ack", 0 }, { "miss", { 1 } } }));
    EXPECT_EQ(f.channel->outPacketCount(), 0u);
    EXPECT_EQ(f.channel->sequence(), 0u);
}

TEST(THReliableChannelTest, AckPurgesThroughItsSeq)
{
    ReliableFixture f;
    f.sendData(6);
    // An "ack" is cumulative and includes its own seq: of 0 to 5 it purges 0 to 3 and leaves 4 and
    // 5.
    f.receive({ { "ack", 3 } });
    EXPECT_EQ(f.channel->outPacketCount(), 2u);
    // An "ack" of a packet never sent purges nothing.
    f.receive({ { "ack", 40 } });
    EXPECT_EQ(f.channel->outPacketCount(), 2u);
}

TEST(THReliableChannelTest, LostLastPacketIsResentWithBackoff)
{
    ReliableFixture f;
    f.sendData(3);
    // Purges 0 and 1. Seq 2 is the last packet, so no later one can reveal its loss to the peer,
    // and a resend depends on the sender's own timer.
    f.receive({ { "ack", 1 } });
    f.sim.runFor(120 * 1000);
    std::vector<std::int64_t> times;
    std::size_t count = f.transmissionsOf(2);
    // The count includes the first transmission, so this asks for at least two resends, and the
    // limit below allows nine.
    EXPECT_GE(count, 3u);
    // Backed off: a dead peer gets a handful of resends in two minutes.
    EXPECT_LE(count, 10u);
    EXPECT_EQ(f.transmissionsOf(0), 1u);
    // The peer finally acknowledges; the timer stops.
    f.receive({ { "ack", 2 } });
    std::size_t before = f.sent().size();
    f.sim.runFor(120 * 1000);
    EXPECT_EQ(f.sent().size(), before);
}

TEST(THReliableChannelTest, RepeatedMissResendsOncePerRoundTrip)
{
    ReliableFixture f;
    f.sendData(10);
    // A peer listing the same early loss on every packet it sends.
    for (int i = 0; i < 20; ++i) {
        // All twenty requests arrive at the same instant. The first causes a resend and the others
        // find it too recent, giving two transmissions in total.
        f.receive({ { "miss", { 0 } } });
    }
    EXPECT_EQ(f.transmissionsOf(0), 2u);
    // Once the gap has passed, the same request is served again, which makes the third
    // transmission.
    f.sim.runFor(THReliableChannel::kDefaultResendGapMillis);
    f.receive({ { "miss", { 0 } } });
    EXPECT_EQ(f.transmissionsOf(0), 3u);
}

TEST(THReliableChannelTest, MissForPurgedPacketsLogsBothWarnings)
{
    ReliableFixture f;
    f.sendData(4);
    f.receive({ { "ack", 1 } });
    // Seqs 0 and 1 were purged by the "ack", so none of the two wanted packets can be found and
    // both messages appear.
    f.receive({ { "miss", { 0, 1 } } });
    EXPECT_TRUE(f.sim.log("a").contains("outPacketBuffer returned 0 missed packets, we wanted 2"));
    EXPECT_TRUE(f.sim.log("a").contains("outPacketBuffer didnt have packets for resendMissingPackets"));
    // A request that is partly purged still gets what remains: 1 is gone, 2 is sent a second time.
    f.receive({ { "miss", { 1, 2 } } });
    EXPECT_EQ(f.transmissionsOf(2), 2u);
}

TEST(THReliableChannelTest, SendWindowHoldsTheRestUnsent)
{
    ReliableFixture f;
    f.sendData(1000);
    // The buffer takes all 1,000 packets, but just a window of them is in flight; the rest wait
    // for acknowledgements.
    EXPECT_EQ(f.sent().size(), THReliableChannel::kSendWindow);
    EXPECT_EQ(f.channel->outPacketCount(), 1000u);
    EXPECT_EQ(f.channel->inFlightCount(), THReliableChannel::kSendWindow);
    // Purges seq 0 to 9, ten packets, so ten more go out. The first window ended at kSendWindow -
    // 1, hence the newest seq is kSendWindow + 9.
    f.receive({ { "ack", 9 } });
    EXPECT_EQ(f.sent().size(), THReliableChannel::kSendWindow + 10);
    EXPECT_EQ(f.lastSent()["seq"], THReliableChannel::kSendWindow + 9);
}

TEST(THReliableChannelTest, ReceiveWindowDropsFarPacketsButAsksForTheWindow)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 } });
    // Too far ahead to be buffered, yet it proves that the packets before it exist. The missing
    // list therefore starts at 1 and is cut at kMaxMissSent entries.
    f.receive({ { "seq", THReliableChannel::kReceiveWindow + 10 } });
    EXPECT_EQ(f.channel->inPacketCount(), 0u);
    const auto& miss = f.channel->missing();
    ASSERT_EQ(miss.size(), THReliableChannel::kMaxMissSent);
    EXPECT_EQ(miss.front(), 1u);
    EXPECT_EQ(f.lastSent()["miss"].size(), THReliableChannel::kMaxMissSent);
    // Inside the window, so this one is kept even though 1 to 4 are still missing.
    f.receive({ { "seq", 5 } });
    EXPECT_EQ(f.channel->inPacketCount(), 1u);
}

TEST(THReliableChannelTest, MissListCoversEveryGapUpToTheHighestSeen)
{
    ReliableFixture f;
    // Seq 0 is delivered and 3, 4, 7 and 9 are buffered. The holes below the highest seen are 1
    // and 2, then 5 and 6, then 8.
    for (int seq : { 0, 3, 4, 7, 9 }) {
        f.receive({ { "seq", seq } });
    }
    EXPECT_EQ(f.channel->missing(), (std::vector<std::uint64_t> { 1, 2, 5, 6, 8 }));
    EXPECT_EQ(f.lastSent()["miss"], json::array({ 1, 2, 5, 6, 8 }));
}

TEST(THReliableChannelTest, MissIsRepeatedWithBackoffWhileAGapStays)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 } });
    f.receive({ { "seq", 2 } });
    // Marks where the repeats begin, so the request sent at once for the gap is not counted among
    // them.
    std::size_t afterGap = f.sent().size();
    f.sim.runFor(60 * 1000);
    std::size_t repeats = f.sent().size() - afterGap;
    // The lower bound shows that the request is repeated without new input, the upper one that the
    // pauses grow during the minute.
    EXPECT_GE(repeats, 3u);
    EXPECT_LE(repeats, 15u);
    for (std::size_t i = afterGap; i < f.sent().size(); ++i) {
        EXPECT_EQ(f.sent()[i].json()["miss"], json::array({ 1 }));
    }
}

TEST(THReliableChannelTest, ReceivedEndIsAcknowledgedBeforeTheChannelCloses)
{
    ReliableFixture f;
    f.receive({ { "seq", 0 } });
    std::vector<THChannelState> statesAtAck;
    // The "end" is itself a numbered packet: it is delivered to the delegate and acknowledged like
    // data, and the state changes to Ended.
    f.receive({ { "seq", 1 }, { "end", true } });
    ASSERT_EQ(f.deliveredSeqs(), (std::vector<std::uint64_t> { 0, 1 }));
    EXPECT_EQ(f.channel->state(), THChannelState::Ended);
    ASSERT_FALSE(f.sent().empty());
    EXPECT_EQ(f.lastSent()["ack"], 1);
    // It stays a while to acknowledge a repeated "end", then leaves.
    EXPECT_EQ(f.end.peer->channels().size(), 1u);
    std::size_t before = f.sent().size();
    f.sim.runFor(100);
    // What a peer does when the acknowledgement of its "end" was lost. It gets exactly one more
    // "ack" and the delegate sees no second delivery.
    f.receive({ { "seq", 1 }, { "end", true } });
    EXPECT_EQ(f.sent().size(), before + 1);
    EXPECT_EQ(f.lastSent()["ack"], 1);
    EXPECT_EQ(f.deliveredSeqs().size(), 2u);
    f.sim.runFor(THReliableChannel::kEndLingerMillis);
    EXPECT_TRUE(f.end.peer->channels().empty());
    EXPECT_EQ(f.delegate->states.back(), THChannelState::Ended);
}

TEST(THReliableChannelTest, ClosedChannelServesMissUntilAcknowledged)
{
    ReliableFixture f;
    f.sendData(2);
    // Closing sends an "end" with the next seq, here 2 after data 0 and 1. The application sees
    // Ended right away, while the channel stays in the table to serve resends.
    f.channel->close();
    EXPECT_EQ(f.channel->state(), THChannelState::Ended);
    EXPECT_TRUE(THChannel::headerIsTrue(f.lastSent(), "end"));
    EXPECT_EQ(f.lastSent()["seq"], 2);
    EXPECT_TRUE(f.channel->isDraining());
    EXPECT_EQ(f.end.peer->channels().size(), 1u);
    // Sends after closing are dropped.
    f.channel->sendPacket(THPacket(json { { "n", 9 } }));
    EXPECT_EQ(f.channel->sequence(), 3u);
    f.receive({ { "miss", { 1 } } });
    EXPECT_EQ(f.transmissionsOf(1), 2u);
    // Covers the "end" as well, so nothing is left to drain and the channel leaves without waiting
    // for the timeout.
    f.receive({ { "ack", 2 } });
    EXPECT_TRUE(f.end.peer->channels().empty());
    EXPECT_FALSE(f.channel->isDraining());
    std::size_t before = f.sent().size();
    f.sim.runFor(120 * 1000);
    EXPECT_EQ(f.sent().size(), before);
}

TEST(THReliableChannelTest, ClosedChannelLeavesAfterTheDrainTimeout)
{
    ReliableFixture f;
    f.sendData(1);
    f.channel->close();
    // Stops 1 ms before the timeout; the 2 ms step further down ends 1 ms after it, so the test
    // pins the moment from both sides.
    f.sim.runFor(THReliableChannel::kDrainTimeoutMillis - 1);
    EXPECT_EQ(f.end.peer->channels().size(), 1u);
    f.sim.runFor(2);
    EXPECT_TRUE(f.end.peer->channels().empty());
    std::size_t before = f.sent().size();
    f.sim.runFor(120 * 1000);
    EXPECT_EQ(f.sent().size(), before);
}

TEST(THReliableChannelTest, IdentityResetStopsAllSending)
{
    ReliableFixture f;
    f.sendData(5);
    f.receive({ { "seq", 0 } });
    // Leaves unacknowledged data and an open gap, two reasons for timed repeats that have to stop
    // with the reset.
    f.receive({ { "seq", 2 } });
    f.end.peer->closeChannels();
    EXPECT_EQ(f.channel->state(), THChannelState::Ended);
    std::size_t before = f.sent().size();
    f.sim.runFor(120 * 1000);
    EXPECT_EQ(f.sent().size(), before);
}

TEST(THReliableChannelTest, PeerErrFailsTheChannelAndStopsResending)
{
    ReliableFixture f;
    f.sendData(3);
    // An error skips both lingering and draining: the delegate hears the text, and the channel is
    // out of the table at once.
    f.receive({ { "err", "gone" } });
    ASSERT_EQ(f.delegate->errors.size(), 1u);
    EXPECT_EQ(f.delegate->errors[0].localizedDescription, "gone");
    EXPECT_EQ(f.channel->state(), THChannelState::Errored);
    EXPECT_TRUE(f.end.peer->channels().empty());
    std::size_t before = f.sent().size();
    f.sim.runFor(120 * 1000);
    EXPECT_EQ(f.sent().size(), before);
}

TEST(THReliableChannelTest, PausedChannelKeepsPacketsUnsentUntilReopened)
{
    ReliableFixture f;
    // A paused channel still accepts packets and queues them. Setting it back to Open sends the
    // whole queue without another call.
    f.channel->setState(THChannelState::Paused);
    f.sendData(3);
    EXPECT_TRUE(f.sent().empty());
    f.channel->setState(THChannelState::Open);
    EXPECT_EQ(f.sent().size(), 3u);
}

TEST(THReliableChannelTest, UnboundChannelSendsOnceBound)
{
    THSimulator sim(1);
    THPipeEnd end(sim, "a", 0x0a000001, 0);
    auto channel = std::make_shared<THReliableChannel>(end.peer);
    // The channel takes its type from the header of this first packet, before it has an id or a
    // line to send on.
    channel->sendPacket(THPacket(json { { "type", "chat" }, { "n", 0 } }));
    EXPECT_EQ(channel->type(), "chat");
    EXPECT_TRUE(end.line->sent.empty());
    // As the switch binds: id, table, open.
    channel->setChannelId(5);
    end.peer->channels()[5] = channel;
    // This transition flushes the queue, so the id has to be set by now: it goes out as "c" in the
    // queued packet.
    channel->setState(THChannelState::Open);
    ASSERT_EQ(end.line->sent.size(), 1u);
    EXPECT_EQ(end.line->sent[0].json(), (json { { "c", 5 }, { "seq", 0 }, { "type", "chat" }, { "n", 0 } }));
}

// ---- inbound channels whose first packet was lost ---------------------------

struct InboundFixture
{
    // The channel starts in Opening and without a delegate. Its ready handler attaches one during
    // the callback, so the first packet ends up in firstPackets and the delegate records just the
    // later ones.
    InboundFixture()
        : sim(1)
        , end(sim, "b", 0x0a000002, 0)
    {
        channel = THReliableChannel::makeInbound(end.peer, kId);
        end.peer->channels()[kId] = channel;
        channel->setReadyHandler([this](THReliableChannel& ready, const THPacket& first) {
            // Read inside the callback to show that the channel is already Open when the handler
            // runs.
            readyState = ready.state();
            firstPackets.push_back(first);
            ready.setDelegate(delegate);
        });
    }
    ~InboundFixture() { end.peer->tearDown(); }

    void receive(json header)
    {
        THPacket packet(std::move(header));
        packet.json()["c"] = kId;
        channel->handlePacket(packet);
    }

    static constexpr std::uint64_t kId = 4;
    THSimulator sim;
    THPipeEnd end;
    std::shared_ptr<THRecordingDelegate> delegate = std::make_shared<THRecordingDelegate>();
    std::shared_ptr<THReliableChannel> channel;
    std::vector<THPacket> firstPackets;
    // Starts as Opening, so a handler that never ran cannot pass for one that saw an open channel.
    THChannelState readyState = THChannelState::Opening;
};

TEST(THReliableChannelInboundTest, LaterSeqBuffersAsksForTheGapAndWaitsForSeq0)
{
    InboundFixture f;
    EXPECT_EQ(f.channel->direction(), THChannelDirection::Inbound);
    // Seq 3 arrives first, so 0, 1 and 2 are asked for. There is no "ack", because nothing has
    // been delivered.
    f.receive({ { "seq", 3 }, { "n", 3 } });
    EXPECT_FALSE(f.channel->isReady());
    EXPECT_EQ(f.channel->state(), THChannelState::Opening);
    ASSERT_EQ(f.end.line->sent.size(), 1u);
    // Asks for the gap; acknowledges nothing; no "Unknown channel packet type.".
    EXPECT_EQ(f.end.line->sent[0].json(), (json { { "c", InboundFixture::kId }, { "miss", { 0, 1, 2 } } }));
    // Even with 1 to 3 buffered the channel is not ready: it is seq 0 that brings the type and
    // starts delivery.
    f.receive({ { "seq", 2 } });
    f.receive({ { "seq", 1 } });
    EXPECT_TRUE(f.firstPackets.empty());
    f.receive({ { "seq", 0 }, { "type", "chat" } });
    ASSERT_EQ(f.firstPackets.size(), 1u);
    EXPECT_EQ(f.firstPackets[0].json()["seq"], 0);
    EXPECT_EQ(f.readyState, THChannelState::Open);
    EXPECT_EQ(f.channel->type(), "chat");
    ASSERT_EQ(f.delegate->packets.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Seq 0 went to the ready handler, so the delegate's entry i holds seq i + 1.
        EXPECT_EQ(f.delegate->packets[i].json()["seq"], i + 1);
    }
    // Four deliveries: acknowledged through seq 3, at the latest once the
    // acknowledgement delay has passed.
    f.sim.runFor(THReliableChannel::kAckDelayMillis);
    EXPECT_EQ(f.end.line->sent.back().json()["ack"], 3);
    for (const auto& packet : f.end.line->sent) {
        EXPECT_FALSE(packet.json().contains("err"));
    }
}

TEST(THReliableChannelInboundTest, Seq0FirstIsReadyAtOnceAndAcknowledged)
{
    InboundFixture f;
    f.receive({ { "seq", 0 }, { "type", "thtp" } });
    ASSERT_EQ(f.firstPackets.size(), 1u);
    // A lone first packet goes to the handler and is not handed to the delegate a second time.
    EXPECT_TRUE(f.delegate->packets.empty());
    f.sim.runFor(THReliableChannel::kAckDelayMillis);
    ASSERT_EQ(f.end.line->sent.size(), 1u);
    EXPECT_EQ(f.end.line->sent[0].json(), (json { { "c", InboundFixture::kId }, { "ack", 0 } }));
}

TEST(THReliableChannelInboundTest, ChannelWithoutSeq0GivesUp)
{
    InboundFixture f;
    // Seqs 0 to 4 stay missing, so the request for them repeats until the ready timeout removes
    // the channel. After that no timer may send again.
    f.receive({ { "seq", 5 } });
    f.sim.runFor(THReliableChannel::kReadyTimeoutMillis + 1);
    EXPECT_TRUE(f.end.peer->channels().empty());
    EXPECT_TRUE(f.firstPackets.empty());
    std::size_t before = f.end.line->sent.size();
    EXPECT_LE(before, 20u);
    f.sim.runFor(120 * 1000);
    EXPECT_EQ(f.end.line->sent.size(), before);
}

} // namespace
