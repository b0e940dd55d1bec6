// Request/response channels over the whole stack: the requester's "end" ends
// only its own direction, the responder answers after it and ends its own,
// and both channels then leave their tables. Under loss, over several seeds.

#include "THSwitchSimNode.h"
#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.2.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.2.2");

// Takes inbound channels half-closed, as a request server does.
class HalfCloseServer : public THSwitchDelegate
{
public:
    void thSwitchStatus(THSwitch&, THSwitchStatus) override { }
    void openedLine(const std::shared_ptr<THLine>&) override { }
    void channelReadyTypeFirstPacket(
        const std::shared_ptr<THChannel>& channel, THChannelKind, const THPacket& firstPacket) override
    {
        auto reliable = std::dynamic_pointer_cast<THReliableChannel>(channel);
        ASSERT_TRUE(reliable);
        reliable->setHalfClose(true);
        recorder->packets.push_back(firstPacket);
        channel->setDelegate(recorder);
        this->channel = reliable;
    }

    std::shared_ptr<THRecordingChannelDelegate> recorder = std::make_shared<THRecordingChannelDelegate>();
    std::shared_ptr<THReliableChannel> channel;
};

// Closes its channel as soon as the answer's last packet is in, as a request
// that has what it asked for does.
class ClosingRecorder : public THRecordingChannelDelegate
{
public:
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override
    {
        THRecordingChannelDelegate::channelHandlePacket(channel, packet);
        if (THChannel::headerIsTrue(packet.json(), "end")) {
            channel.close();
        }
        return true;
    }
};

class THReliableChannelHalfCloseSim : public THSimSeedTest
{
};

struct HalfCloseCase
{
    const char* name;
    // Request packets before the one that carries "end" (0: the channel's
    // first packet carries it).
    int requestPacketsBeforeEnd;
    int answerPackets;
    bool requesterClosesOnAnswer;
};

const HalfCloseCase kCases[] = {
    { "single packet request, three packet answer", 0, 3, false },
    { "three packet request, one packet answer", 2, 1, false },
    { "requester closes from its handler", 0, 2, true },
};

TEST_P(THReliableChannelHalfCloseSim, AnswerArrivesAfterTheRequestsEnd)
{
    for (const auto& testCase : kCases) {
        SCOPED_TRACE(testCase.name);
        THSimulator sim(seed());
        THSwitchSimNode a(sim, "A", "a", kAddressA);
        THSwitchSimNode b(sim, "B", "b", kAddressB);
        a.context->defaultLogger().setFilter(3);
        b.context->defaultLogger().setFilter(3);
        auto server = std::make_shared<HalfCloseServer>();
        b.sw().setDelegate(server);
        THSimLinkConditions lossy;
        lossy.loss = 0.10;
        lossy.reorder = 0.05;
        sim.network().setLinkConditionsBetween(kAddressA, kAddressB, lossy);

        auto bAtA = a.learn(b);
        auto channel = std::make_shared<THReliableChannel>(bAtA);
        channel->setHalfClose(true);
        std::shared_ptr<THRecordingChannelDelegate> answers = testCase.requesterClosesOnAnswer
            ? std::make_shared<ClosingRecorder>()
            : std::make_shared<THRecordingChannelDelegate>();
        channel->setDelegate(answers);
        nlohmann::json first { { "type", "rr" } };
        if (testCase.requestPacketsBeforeEnd == 0) {
            first["end"] = true;
        }
        a.sw().openChannel(channel, THPacket(first));
        // The rest goes once the first packet has (it takes seq 0).
        ASSERT_TRUE(sim.runUntil([&] { return channel->state() == THChannelState::Open; }, 60 * 1000));
        for (int i = 1; i <= testCase.requestPacketsBeforeEnd; ++i) {
            nlohmann::json more { { "n", i } };
            if (i == testCase.requestPacketsBeforeEnd) {
                more["end"] = true;
            }
            channel->sendPacket(THPacket(more));
        }
        ASSERT_TRUE(sim.runUntil([&] { return server->channel && server->channel->hasReceivedEnd(); }, 60 * 1000));
        EXPECT_EQ(server->recorder->packets.size(), static_cast<std::size_t>(testCase.requestPacketsBeforeEnd + 1));
        // The requester has said all it will and still listens.
        EXPECT_TRUE(channel->hasSentEnd());
        EXPECT_EQ(channel->state(), THChannelState::Open);
        EXPECT_EQ(server->channel->state(), THChannelState::Open);
        // Nothing may follow a sent "end".
        channel->sendPacket(THPacket(nlohmann::json { { "late", true } }));

        for (int i = 0; i < testCase.answerPackets; ++i) {
            nlohmann::json answer { { "part", i } };
            if (i + 1 == testCase.answerPackets) {
                answer["end"] = true;
            }
            server->channel->sendPacket(THPacket(answer));
        }
        ASSERT_TRUE(sim.runUntil(
            [&] { return answers->packets.size() == static_cast<std::size_t>(testCase.answerPackets); }, 60 * 1000));
        for (int i = 0; i < testCase.answerPackets; ++i) {
            EXPECT_EQ(answers->packets[i].json().value("part", -1), i);
        }
        EXPECT_EQ(server->recorder->packets.size(), static_cast<std::size_t>(testCase.requestPacketsBeforeEnd + 1));
        // Both directions have ended: each side acknowledges the other's
        // "end" and leaves its table well before the drain timeout.
        ASSERT_TRUE(sim.runUntil(
            [&] {
                return !bAtA->channels().count(channel->channelId())
                    && !b.peer(a)->channels().count(server->channel->channelId());
            },
            THReliableChannel::kEndLingerMillis + 20 * 1000));
        EXPECT_EQ(channel->state(), THChannelState::Ended);
        EXPECT_EQ(server->channel->state(), THChannelState::Ended);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, THReliableChannelHalfCloseSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
