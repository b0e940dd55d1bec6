// Bulk reliable delivery through a lossy, duplicating, reordering pipe: every
// packet arrives exactly once and in order, whatever is lost (seq 0, the
// last packet, "end", acknowledgements), and both ends leave their tables.

#include "THChannelTestPipe.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct DeliveryScenario
{
    const char* name;
    THPipeConditions conditions;
    std::size_t packets;
    // How many first transmissions of the marked packet the pipe drops.
    int dropSeq0 = 0;
    int dropLast = 0;
    int dropEnd = 0;
    int dropEndAck = 0;
};

THPipeConditions lossy(double loss, double duplicate, double reorder)
{
    THPipeConditions conditions;
    conditions.loss = loss;
    conditions.duplicate = duplicate;
    conditions.reorder = reorder;
    conditions.jitterMillis = 5;
    conditions.serializeMicros = 200;
    return conditions;
}

const DeliveryScenario kScenarios[] = {
    { "clean", lossy(0, 0, 0), 2000 },
    { "loss20_dup5_reorder5", lossy(0.20, 0.05, 0.05), 10000 },
    { "loss20_seq0_dropped", lossy(0.20, 0.05, 0.05), 10000, 3, 0, 0, 0 },
    { "loss20_last_dropped", lossy(0.20, 0.05, 0.05), 10000, 0, 3, 0, 0 },
    { "loss20_end_dropped", lossy(0.20, 0.05, 0.05), 10000, 0, 0, 3, 0 },
    { "end_ack_dropped", lossy(0.0, 0.0, 0.0), 500, 0, 0, 0, 2 },
    { "seq0_and_end_dropped_no_loss", lossy(0.0, 0.0, 0.0), 50, 2, 2, 2, 0 },
};

class THReliableChannelDeliveryTest : public ::testing::TestWithParam<std::tuple<DeliveryScenario, std::uint64_t>>
{
};

TEST_P(THReliableChannelDeliveryTest, DeliversEveryPacketOnceInOrder)
{
    const auto& [scenario, seed] = GetParam();
    SCOPED_TRACE(std::string("scenario ") + scenario.name + " seed " + std::to_string(seed));
    THPipePair pair(seed);
    pair.setConditions(scenario.conditions);
    // Bulk runs would otherwise keep every log line in memory.
    pair.a.context->defaultLogger().setFilter(3);
    pair.b.context->defaultLogger().setFilter(3);
    pair.a.line->recordSent = false;
    pair.b.line->recordSent = false;

    const std::uint64_t lastSeq = scenario.packets - 1;
    const std::uint64_t endSeq = scenario.packets;
    int seq0Drops = scenario.dropSeq0, lastDrops = scenario.dropLast, endDrops = scenario.dropEnd;
    pair.a.line->dropIf = [&](const nlohmann::json& header) {
        auto seq = THChannel::headerUnsigned(header, "seq");
        if (!seq) {
            return false;
        }
        if (*seq == 0 && seq0Drops > 0) {
            return seq0Drops-- > 0;
        }
        if (*seq == lastSeq && lastDrops > 0) {
            return lastDrops-- > 0;
        }
        if (*seq == endSeq && endDrops > 0) {
            return endDrops-- > 0;
        }
        return false;
    };
    int endAckDrops = scenario.dropEndAck;
    pair.b.line->dropIf = [&](const nlohmann::json& header) {
        auto ack = THChannel::headerUnsigned(header, "ack");
        return ack && *ack == endSeq && !header.contains("seq") && endAckDrops > 0 && endAckDrops-- > 0;
    };

    auto senderDelegate = std::make_shared<THRecordingDelegate>();
    auto sender = pair.openFromA(3, senderDelegate);
    for (std::size_t i = 0; i < scenario.packets; ++i) {
        THPacket packet(nlohmann::json { { "n", i } });
        if (i == 0) {
            packet.json()["type"] = "bulk";
        }
        packet.setBody(THBytes(16, static_cast<std::uint8_t>(i)));
        sender->sendPacket(std::move(packet));
    }
    // Memory stays bounded: only the send window is in flight.
    EXPECT_LE(sender->inFlightCount(), THReliableChannel::kSendWindow);
    sender->close();

    ASSERT_TRUE(pair.sim.runUntilIdle(60 * 60 * 1000)) << "timers still running after an hour";

    ASSERT_EQ(pair.b.readyFirstPackets.size(), 1u);
    EXPECT_EQ(THChannel::headerString(pair.b.readyFirstPackets[0].json(), "type"), "bulk");
    const auto& delivered = pair.b.inboundDelegate->packets;
    // Packets 1..n-1 and then the "end".
    ASSERT_EQ(delivered.size(), scenario.packets);
    EXPECT_EQ(THChannel::headerUnsigned(pair.b.readyFirstPackets[0].json(), "n"), 0u);
    for (std::size_t i = 1; i < scenario.packets; ++i) {
        ASSERT_EQ(THChannel::headerUnsigned(delivered[i - 1].json(), "n"), i) << "at " << i;
        ASSERT_EQ(delivered[i - 1].body(), THBytes(16, static_cast<std::uint8_t>(i)));
    }
    EXPECT_TRUE(THChannel::headerIsTrue(delivered.back().json(), "end"));

    auto receiver = pair.b.readyChannels.at(0);
    EXPECT_EQ(receiver->state(), THChannelState::Ended);
    EXPECT_EQ(sender->state(), THChannelState::Ended);
    // Both ends left their tables, and nothing is pending.
    EXPECT_TRUE(pair.a.peer->channels().empty());
    EXPECT_TRUE(pair.b.peer->channels().empty());
    EXPECT_EQ(sender->outPacketCount(), 0u);
    EXPECT_EQ(pair.sim.pendingEvents(), 0u);
    EXPECT_TRUE(pair.b.unroutable.empty() || scenario.conditions.loss > 0);
    // The sender heard the acknowledgement of its "end" unless the pipe kept
    // dropping it: then it gave up only after its drain timeout.
    if (scenario.conditions.loss == 0 && scenario.dropEndAck == 0) {
        EXPECT_LT(pair.sim.elapsedMillis(), THReliableChannel::kDrainTimeoutMillis);
    }
}

std::string scenarioName(const ::testing::TestParamInfo<std::tuple<DeliveryScenario, std::uint64_t>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, THReliableChannelDeliveryTest,
    ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Values(1u, 2u, 3u)), scenarioName);

} // namespace
