// Bulk reliable delivery across the whole stack: two switches with a line
// over the simulated network, 20 % loss, 5 % duplication and reordering;
// every packet reaches the other application exactly once and in order.

#include "THSwitchSimNode.h"
#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>

namespace {

// The loss, duplication and reordering are set for exactly this address pair, so the two nodes
// must be built with these same values.
const std::uint32_t kAddressA = thSimIPv4("10.0.1.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.1.2");

class THReliableChannelSwitchSim : public THSimSeedTest
{
};

TEST_P(THReliableChannelSwitchSim, TenThousandPacketsUnderLossArriveOnceInOrder)
{
    THSimulator sim(seed());
    THSwitchSimNode a(sim, "A", "a", kAddressA);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    a.context->defaultLogger().setFilter(3);
    b.context->defaultLogger().setFilter(3);
    auto bAtA = a.learn(b);
    bool lineUp = false;
    a.sw().openLine(bAtA, [&](const std::shared_ptr<THIdentity>& identity) { lineUp = identity != nullptr; });
    ASSERT_TRUE(sim.runUntil([&] { return lineUp; }, 5000));
    // Leaves time for link and path negotiation before the losses start, so the bulk transfer is
    // what they hit.
    sim.runFor(4000);

    THSimLinkConditions lossy;
    lossy.loss = 0.20;
    lossy.duplicate = 0.05;
    lossy.reorder = 0.05;
    lossy.jitterMillis = 3;
    sim.network().setLinkConditionsBetween(kAddressA, kAddressB, lossy);

    constexpr std::size_t kCount = 10000;
    auto channel = a.openReliable(bAtA, "bulk", "0");
    ASSERT_TRUE(sim.runUntil([&] { return channel->state() == THChannelState::Open; }, 5000));
    // Starts at 1 because openReliable already sent body "0" as the first packet; 9,999 more make
    // kCount, with bodies "0" to "9999".
    for (std::size_t i = 1; i < kCount; ++i) {
        THPacket packet(nlohmann::json { { "n", i } });
        auto text = std::to_string(i);
        packet.setBody(THBytes(text.begin(), text.end()));
        channel->sendPacket(std::move(packet));
    }
    // The "end" queues behind the data still waiting for the send window, so it arrives as packet
    // 10,001.
    channel->close();

    // Looked up again on each poll: B has no "bulk" channel until its first packet has arrived,
    // and the result is null until then.
    auto received = [&]() -> std::shared_ptr<THRecordingChannelDelegate> {
        auto found = b.recorder->ofType("bulk");
        return found.empty() ? nullptr : found[0].recorder;
    };
    // Everything plus the "end".
    ASSERT_TRUE(sim.runUntil(
        [&] {
            auto recorder = received();
            return recorder && recorder->packets.size() >= kCount + 1;
        },
        60 * 60 * 1000))
        << "delivered " << (received() ? received()->packets.size() : 0);
    // Gives the closed sender its full drain time, so it has left the table whether or not its
    // "end" was acknowledged by now.
    sim.runFor(THReliableChannel::kDrainTimeoutMillis + 1000);

    ASSERT_EQ(b.recorder->ofType("bulk").size(), 1u);
    // The reference outlives the temporary pointer because B's inbound list also holds the
    // recorder.
    const auto& packets = received()->packets;
    ASSERT_EQ(packets.size(), kCount + 1);
    for (std::size_t i = 0; i < kCount; ++i) {
        ASSERT_EQ(bodyText(packets[i]), std::to_string(i)) << "at " << i;
    }
    EXPECT_TRUE(THChannel::headerIsTrue(packets.back().json(), "end"));
    // Both ends are done and gone from their tables.
    EXPECT_EQ(channel->state(), THChannelState::Ended);
    EXPECT_EQ(bAtA->channelForType("bulk"), nullptr);
    EXPECT_EQ(b.peer(a)->channelForType("bulk"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, THReliableChannelSwitchSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
