// Our reliable channel against a peer of the older, simpler kind: no
// retransmission timer, no windows, resends only what "miss" names, "ack": 0
// before it has delivered anything, "miss" on every out-of-order packet. The
// wire format is the same, so the two must still work together.

#include "THChannelTestPipe.h"

#include <gtest/gtest.h>
#include <map>

namespace {

using json = nlohmann::json;

// send() numbers content and keeps a copy in m_out until an "ack" covers it; receive() parks
// packets in m_in and delivers from its front while the sequence has no gap. The simulator and
// line are held by reference and must outlive the peer.
class THSimplePeer
{
public:
    THSimplePeer(THSimulator& sim, THPipeLine& line, std::uint64_t channelId)
        : m_sim(sim)
        , m_line(line)
        , m_channelId(channelId)
    {
    }

    void send(THPacket packet)
    {
        // A packet with no header and no body is pure control: it takes no sequence number and is
        // not kept for resending.
        bool content = !packet.json().empty() || !packet.body().empty();
        if (content) {
            packet.json()["seq"] = m_sequence++;
        }
        if (!packet.json().contains("miss") && !m_missing.empty()) {
            packet.json()["miss"] = m_missing;
        }
        packet.json()["c"] = m_channelId;
        // Before the first delivery this is 0, the same value as after delivering seq 0, so our
        // side has to cope with an "ack" of 0 for a packet that never arrived.
        packet.json()["ack"] = m_lastProcessed;
        // Remembering what was last acknowledged lets the delayed acknowledgement in receive() be
        // skipped when other traffic has already carried it.
        m_lastAck = m_lastProcessed;
        if (content) {
            // Stored after the header is complete, so the copy includes the "ack" and "miss" of
            // that moment.
            m_out[packet.json()["seq"].get<std::uint64_t>()] = packet;
        }
        m_line.sendPacket(packet);
    }

    void receive(const THPacket& packet)
    {
        const auto& header = packet.json();
        std::uint64_t seq = header.value("seq", std::uint64_t(0));
        if (header.contains("miss")) {
            for (const auto& missing : header["miss"]) {
                // Sequences that are not held, because they were acknowledged or never sent, are
                // passed over.
                auto it = m_out.find(missing.get<std::uint64_t>());
                if (it != m_out.end()) {
                    THPacket again = it->second;
                    // The stored gap list is out of date by now. The old "ack" stays in, so our
                    // side must tolerate one that goes backwards.
                    again.json().erase("miss");
                    m_line.sendPacket(again);
                }
            }
        }
        if (header.contains("ack")) {
            auto ack = header["ack"].get<std::uint64_t>();
            // Acknowledgement is cumulative: upper_bound(4) is the first key above 4, so an "ack"
            // of 4 drops seq 0 to 4.
            m_out.erase(m_out.begin(), m_out.upper_bound(ack));
        }
        if (header.contains("seq")) {
            // Anything below the next expected sequence is a duplicate of a delivered packet. A
            // second copy of a parked one is ignored by emplace().
            if (seq >= m_nextExpected) {
                m_in.emplace(seq, packet);
            }
        }
        // Scheduled on each received packet, so many can be pending; the first to send brings
        // m_lastAck level and the rest then do nothing. The callback captures this, so the peer
        // must exist while such events can still fire.
        m_sim.scheduleAfter(1000, [this] {
            if (m_lastAck < m_lastProcessed) {
                send(THPacket());
            }
        });
        while (!m_in.empty()) {
            m_missing.clear();
            std::uint64_t expect = m_nextExpected;
            // Collects all the gaps below the highest parked packet. With 3 expected and 5 and 7
            // parked, it lists 3 and 4, moves on to 6, lists 6, and ends at 8.
            for (const auto& [buffered, unused] : m_in) {
                for (; expect < buffered; ++expect) {
                    m_missing.push_back(expect);
                }
                expect = buffered + 1;
            }
            auto first = m_in.begin();
            if (first->first != m_nextExpected) {
                if (!m_missing.empty()) {
                    // The empty packet picks up m_missing inside send(), so this is a bare request
                    // for the gaps, repeated on each arrival while the gap stays open.
                    send(THPacket());
                }
                break;
            }
            delivered.push_back(first->second);
            m_lastProcessed = first->first;
            m_nextExpected = first->first + 1;
            m_in.erase(first);
        }
    }

    std::size_t held() const { return m_out.size(); }
    std::vector<THPacket> delivered;

private:
    THSimulator& m_sim;
    THPipeLine& m_line;
    std::uint64_t m_channelId;
    std::uint64_t m_sequence = 0;
    std::uint64_t m_lastProcessed = 0;
    std::uint64_t m_lastAck = 0;
    std::uint64_t m_nextExpected = 0;
    std::vector<std::uint64_t> m_missing;
    std::map<std::uint64_t, THPacket> m_out;
    std::map<std::uint64_t, THPacket> m_in;
};

// Leaves loss out, because the two tests apply it differently.
THPipeConditions mixed()
{
    THPipeConditions conditions;
    conditions.duplicate = 0.05;
    conditions.reorder = 0.05;
    conditions.jitterMillis = 5;
    conditions.serializeMicros = 200;
    return conditions;
}

class THReliableChannelInteropTest : public ::testing::TestWithParam<std::uint64_t>
{
};

TEST_P(THReliableChannelInteropTest, OurSenderToSimplePeerUnderLoss)
{
    const std::uint64_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    THPipePair pair(seed);
    auto conditions = mixed();
    conditions.loss = 0.10;
    pair.setConditions(conditions);
    pair.a.context->defaultLogger().setFilter(3);
    pair.a.line->recordSent = false;
    pair.b.line->recordSent = false;
    THSimplePeer peer(pair.sim, *pair.b.line, 3);
    // Whatever our side sends now goes to the simple peer and not to the pair's own b end; the
    // peer answers over b's line.
    pair.a.line->deliver = [&](const THPacket& packet) { peer.receive(packet); };

    auto sender = pair.openFromA(3, std::make_shared<THRecordingDelegate>());
    const std::size_t count = 2000;
    for (std::size_t i = 0; i < count; ++i) {
        sender->sendPacket(THPacket(json { { "n", i } }));
    }
    sender->close();
    pair.sim.runUntilIdle(60 * 60 * 1000);

    // 2000 data packets plus the "end" that close() sends.
    ASSERT_EQ(peer.delivered.size(), count + 1)
        << "after " << pair.sim.elapsedMillis() << " ms the sender holds " << sender->outPacketCount()
        << " packets (from seq " << (sender->sequence() - sender->outPacketCount()) << "), state "
        << int(sender->state()) << ", listed " << pair.a.peer->channels().size();
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(peer.delivered[i].json()["n"], i);
    }
    EXPECT_TRUE(peer.delivered.back().json().value("end", false));
    EXPECT_TRUE(pair.a.peer->channels().empty());
}

TEST_P(THReliableChannelInteropTest, SimplePeerBurstBeyondOurWindowIsDelivered)
{
    const std::uint64_t seed = GetParam();
    SCOPED_TRACE("seed " + std::to_string(seed));
    THPipePair pair(seed);
    auto conditions = mixed();
    pair.setConditions(conditions);
    // Our "miss" and acknowledgements are lost too; the peer's data is lost
    // except its last packet (the simple peer could never recover that one).
    pair.a.line->conditions.loss = 0.10;
    // A separate generator derived from the test's seed, so the same packets are dropped on each
    // run of that seed.
    THSimRandom drops(seed, 999);
    const std::size_t count = 1000;
    // Only seq 999 is exempt. Control packets without "seq" read as 0 and can be lost, and so can
    // resends.
    pair.b.line->dropIf
        = [&](const json& header) { return header.value("seq", std::uint64_t(0)) != count - 1 && drops.chance(0.10); };
    pair.a.context->defaultLogger().setFilter(3);
    pair.a.line->recordSent = false;
    pair.b.line->recordSent = false;
    THSimplePeer peer(pair.sim, *pair.b.line, 4);
    pair.a.line->deliver = [&](const THPacket& packet) { peer.receive(packet); };

    // The peer sends all 1000 at once without pacing, so what our window turns away has to be
    // asked for again through "miss".
    for (std::size_t i = 0; i < count; ++i) {
        THPacket packet(json { { "n", i } });
        if (i == 0) {
            packet.json()["type"] = "chat";
        }
        peer.send(std::move(packet));
    }
    pair.sim.runUntilIdle(60 * 60 * 1000);

    ASSERT_EQ(pair.a.readyFirstPackets.size(), 1u);
    EXPECT_EQ(pair.a.readyFirstPackets[0].json()["type"], "chat");
    const auto& delivered = pair.a.inboundDelegate->packets;
    // Seq 0 opened the channel and sits in readyFirstPackets, so the delegate gets 999 packets,
    // starting with n = 1.
    ASSERT_EQ(delivered.size(), count - 1);
    for (std::size_t i = 1; i < count; ++i) {
        ASSERT_EQ(delivered[i - 1].json()["n"], i);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, THReliableChannelInteropTest, ::testing::Values(1u, 2u, 3u));

} // namespace
