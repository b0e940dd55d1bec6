// A hostile or broken peer: absurd sequence numbers, huge "miss" lists and
// wrong JSON types change nothing and cost bounded memory and traffic.

#include "THChannelTestPipe.h"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

// Lists 0 to 99999. In the table test only entries 0, 1 and 2 name packets that were sent; the
// others name sequences that do not exist yet.
json hugeMiss()
{
    json miss = json::array();
    for (std::uint64_t i = 0; i < 100000; ++i) {
        miss.push_back(i);
    }
    return miss;
}

struct HostileRow
{
    const char* name;
    // Holds only the field under test; the test body adds the channel id "c" itself.
    json header;
    // Resends of our three unacknowledged packets the row may trigger.
    std::size_t allowedResends = 0;
};

class THReliableChannelHostileTest : public ::testing::TestWithParam<HostileRow>
{
};

TEST_P(THReliableChannelHostileTest, ChangesNothing)
{
    const auto& row = GetParam();
    // Each seed gets a fresh simulator, peer and channel, so no state carries over between rounds.
    for (std::uint64_t seed : { 1u, 2u, 3u }) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        THSimulator sim(seed);
        THPipeEnd end(sim, "a", 0x0a000001, 0);
        auto delegate = std::make_shared<THRecordingDelegate>();
        auto channel = std::make_shared<THReliableChannel>(end.peer);
        channel->setDelegate(delegate);
        channel->setChannelId(3);
        end.peer->channels()[3] = channel;
        channel->setState(THChannelState::Open);
        // Our state before the attack: seq 0 delivered, three packets in flight.
        THPacket first(json { { "c", 3 }, { "seq", 0 } });
        channel->handlePacket(first);
        for (int i = 0; i < 3; ++i) {
            channel->sendPacket(THPacket(json { { "n", i } }));
        }
        // Taken after our own three sends, so the difference checked below counts only what the
        // hostile packets trigger.
        std::size_t sentBefore = end.line->sent.size();

        THPacket attack(row.header);
        attack.json()["c"] = 3;
        // The same packet comes three times because repeats must not add up: for the 100000-entry
        // "miss", three resends are allowed in total, not nine. No simulated time passes, so
        // retransmission timers cannot add to the count.
        for (int i = 0; i < 3; ++i) {
            channel->handlePacket(attack);
        }

        EXPECT_EQ(channel->state(), THChannelState::Open);
        EXPECT_TRUE(delegate->errors.empty());
        EXPECT_EQ(delegate->packets.size(), 1u);
        // Still 1, because only seq 0 was delivered. A "seq" of "1" or true that was coerced to 1
        // would be the next in order and would move this on.
        EXPECT_EQ(channel->nextExpectedSequence(), 1u);
        EXPECT_EQ(channel->inPacketCount(), 0u);
        // All three packets must stay held. An "ack" of "2" or 2.0 read as the number 2 would
        // release seq 0 to 2 and leave none.
        EXPECT_EQ(channel->outPacketCount(), 3u);
        // An absurd "seq" must not raise this either, even though the packet itself is dropped.
        EXPECT_EQ(channel->maxSeen(), 0u);
        EXPECT_TRUE(channel->missing().empty());
        EXPECT_TRUE(channel->type().empty());
        EXPECT_EQ(end.peer->channels().size(), 1u);
        EXPECT_LE(end.line->sent.size() - sentBefore, row.allowedResends);
        end.peer->tearDown();
    }
}

// Row names become test names, so they may hold only letters, digits and underscores and must be
// unique.
const HostileRow kRows[] = {
    { "seq_2pow40", { { "seq", std::uint64_t(1) << 40 } } },
    { "seq_max", { { "seq", ~std::uint64_t(0) } } },
    { "seq_just_past_plausible", { { "seq", 1 + THReliableChannel::kMaxSeqAhead } } },
    { "seq_string", { { "seq", "1" } } },
    { "seq_negative", { { "seq", -1 } } },
    { "seq_float", { { "seq", 1.5 } } },
    { "seq_bool", { { "seq", true } } },
    { "seq_null", { { "seq", nullptr } } },
    { "seq_object", { { "seq", { { "a", 1 } } } } },
    { "ack_string", { { "ack", "2" } } },
    { "ack_negative", { { "ack", -1 } } },
    { "ack_float", { { "ack", 2.0 } } },
    { "ack_unsent", { { "ack", 2000 } } },
    { "ack_2pow60", { { "ack", std::uint64_t(1) << 60 } } },
    { "ack_array", { { "ack", { 2 } } } },
    { "miss_string", { { "miss", "0" } } },
    { "miss_object", { { "miss", { { "0", 0 } } } } },
    { "miss_number", { { "miss", 0 } } },
    { "miss_wrong_entries", { { "miss", { "0", -1, 1.5, nullptr, json::array() } } } },
    { "miss_unsent_and_huge", { { "miss", { 2000, std::uint64_t(1) << 40 } } } },
    // Only the three packets we hold can go out again, each once.
    { "miss_100000_entries", { { "miss", hugeMiss() } }, 3 },
    { "type_number", { { "type", 5 } } },
    { "err_number", { { "err", 5 } } },
    { "end_string_without_seq", { { "end", "true" } } },
};

INSTANTIATE_TEST_SUITE_P(Table, THReliableChannelHostileTest, ::testing::ValuesIn(kRows),
    [](const auto& info) { return std::string(info.param.name); });

TEST(THReliableChannelHostileTest, HugeMissListIsCutToTheCap)
{
    THSimulator sim(1);
    THPipeEnd end(sim, "a", 0x0a000001, 0);
    auto channel = std::make_shared<THReliableChannel>(end.peer);
    channel->setChannelId(3);
    end.peer->channels()[3] = channel;
    channel->setState(THChannelState::Open);
    // Fills the send window, so that seq 0 to kSendWindow - 1 are all held and could be resent.
    for (std::uint64_t i = 0; i < THReliableChannel::kSendWindow; ++i) {
        channel->sendPacket(THPacket(json { { "n", i } }));
    }
    std::size_t before = end.line->sent.size();
    // Asks for everything from the top down: only the first entries count.
    json miss = json::array();
    // Counts from 99999 down to 0. The decrement sits in the condition because an unsigned i >= 0
    // would never end the loop.
    for (std::uint64_t i = 100000; i-- > 0;) {
        // The remainder keeps each entry within the held sequences, so the list names the same
        // packets many times over.
        miss.push_back(i % THReliableChannel::kSendWindow);
    }
    THPacket attack(json { { "c", 3 }, { "miss", miss } });
    channel->handlePacket(attack);
    // The second copy follows with no time in between, and both together must stay within one
    // window of resends.
    channel->handlePacket(attack);
    // Each held packet at most once, however often it is named.
    EXPECT_LE(end.line->sent.size() - before, THReliableChannel::kSendWindow);
    // The resend bound alone would also hold if the whole list were walked; the log text shows
    // that only 256 entries were acted on.
    EXPECT_TRUE(sim.log("a").contains("acting on 256 of 100000"));
    end.peer->tearDown();
}

TEST(THReliableChannelHostileTest, FloodOfSequencesAheadStaysWithinTheWindow)
{
    THSimulator sim(1);
    THPipeEnd end(sim, "a", 0x0a000001, 0);
    auto delegate = std::make_shared<THRecordingDelegate>();
    auto channel = std::make_shared<THReliableChannel>(end.peer);
    channel->setDelegate(delegate);
    channel->setChannelId(3);
    end.peer->channels()[3] = channel;
    channel->setState(THChannelState::Open);
    // Every seq but 0: nothing can be delivered, and only a window is kept.
    for (std::uint64_t seq = 1; seq < 20000; ++seq) {
        THPacket packet(json { { "c", 3 }, { "seq", seq } });
        packet.setBody(THBytes(100, 1));
        channel->handlePacket(packet);
    }
    // Strictly less, since the place of the absent seq 0 in the window stays empty.
    EXPECT_LT(channel->inPacketCount(), THReliableChannel::kReceiveWindow);
    EXPECT_TRUE(delegate->packets.empty());
    EXPECT_LE(channel->missing().size(), THReliableChannel::kMaxMissSent);
    // Answered with few "miss" packets, not one per packet.
    EXPECT_LE(end.line->sent.size(), 10u);
    end.peer->tearDown();
}

} // namespace
