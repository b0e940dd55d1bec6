// How a line dispatches inner packets for channel ids it does not know, and
// how its channel-id counter survives a re-key, over several seeds.

#include "THSwitchSimNode.h"
#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");

struct LinePair
{
    explicit LinePair(THSimulator& sim)
        : a(sim, "A", "a", kAddressA)
        , b(sim, "B", "b", kAddressB)
    {
        bAtA = a.learn(b);
        a.sw().openLine(bAtA);
        sim.runFor(4000);
        aAtB = b.peer(a);
    }

    THSwitchSimNode a;
    THSwitchSimNode b;
    std::shared_ptr<THIdentity> bAtA;
    std::shared_ptr<THIdentity> aAtB;
};

enum class Outcome
{
    Nothing, // dropped, no answer
    Answered, // an "err" goes back for that channel id
    ReliableReady, // a reliable channel reaches the delegate
    ReliableWaiting, // a reliable channel waits for its seq 0
    UnreliableReady,
};

struct RuleRow
{
    const char* name;
    nlohmann::json header; // "c" is filled in
    bool peersNumbering; // an id of B's numbering, else one of A's
    Outcome outcome;
};

class THLineRulesSim : public ::testing::TestWithParam<std::tuple<RuleRow, std::uint64_t>>
{
};

TEST_P(THLineRulesSim, UnknownChannelIdsAreHandledByRule)
{
    const RuleRow& row = std::get<0>(GetParam());
    THSimulator sim(std::get<1>(GetParam()));
    LinePair p(sim);
    auto lineA = p.bAtA->currentLine();
    auto lineB = p.aAtB->currentLine();
    ASSERT_TRUE(lineA && lineA->isOpen() && lineB);
    const std::uint64_t ours = lineA->channelIdParity();
    const std::uint64_t id = 500 + (row.peersNumbering ? (ours % 2 == 1 ? 0 : 1) : (ours % 2 == 1 ? 1 : 0));
    nlohmann::json header = row.header;
    header["c"] = id;
    // An answer comes back on an id of B's numbering that names none of
    // B's channels: B drops it without a word back.
    const std::string answerDroppedAtB = fmt::format("unknown channel {} of our numbering", id);
    const std::size_t readyBefore = p.a.recorder->inbound.size();
    lineB->sendPacket(THPacket(header));
    // One way takes 10 ms; an answer is back after 20 ms. A waiting channel
    // is looked at before B (which has no such channel) answers its "miss".
    sim.runFor(15);
    if (row.outcome != Outcome::ReliableWaiting) {
        sim.runFor(15);
    }

    auto& channels = p.bAtA->channels();
    auto found = channels.find(id);
    const bool ready = p.a.recorder->inbound.size() > readyBefore;
    switch (row.outcome) {
    case Outcome::Nothing:
    case Outcome::Answered:
        EXPECT_EQ(found, channels.end());
        EXPECT_FALSE(ready);
        EXPECT_EQ(p.b.log().count(answerDroppedAtB), row.outcome == Outcome::Answered ? 1u : 0u);
        break;
    case Outcome::ReliableReady:
    case Outcome::UnreliableReady:
        ASSERT_TRUE(ready);
        EXPECT_EQ(p.a.recorder->inbound.back().channel->channelId(), id);
        EXPECT_EQ(p.a.recorder->inbound.back().kind,
            row.outcome == Outcome::ReliableReady ? THChannelKind::Reliable : THChannelKind::Unreliable);
        EXPECT_EQ(p.a.recorder->inbound.back().channel->state(), THChannelState::Open);
        break;
    case Outcome::ReliableWaiting:
        ASSERT_NE(found, channels.end());
        EXPECT_TRUE(found->second->isReliable());
        EXPECT_EQ(found->second->state(), THChannelState::Opening);
        EXPECT_FALSE(ready);
        EXPECT_EQ(p.a.log().count("Unknown channel packet type"), 0u);
        break;
    }
}

const RuleRow kRuleRows[] = {
    { "only_c", nlohmann::json::object(), true, Outcome::Nothing },
    { "end", { { "end", true } }, true, Outcome::Nothing },
    { "err", { { "err", "gone" } }, true, Outcome::Nothing },
    { "untyped_other_key", { { "hello", 1 } }, true, Outcome::Answered },
    // Ids of A's own numbering are A's to hand out: nothing is made or
    // answered for one A does not know.
    { "untyped_seq_on_our_numbering", { { "seq", 3 } }, false, Outcome::Nothing },
    { "typed_on_our_numbering", { { "type", "probe" }, { "seq", 0 } }, false, Outcome::Nothing },
    { "seek_on_our_numbering", { { "type", "seek" }, { "seek", "abc" } }, false, Outcome::Nothing },
    { "seek", { { "type", "seek" }, { "seek", "abc" } }, true, Outcome::Answered },
    { "seq0_with_type", { { "type", "probe" }, { "seq", 0 }, { "ack", 0 } }, true, Outcome::ReliableReady },
    { "later_seq_without_type", { { "seq", 3 } }, true, Outcome::ReliableWaiting },
    { "later_seq_with_type", { { "type", "probe" }, { "seq", 1 } }, true, Outcome::ReliableWaiting },
    { "typed_without_seq", { { "type", "probe" } }, true, Outcome::UnreliableReady },
};

INSTANTIATE_TEST_SUITE_P(Rows, THLineRulesSim,
    ::testing::Combine(::testing::ValuesIn(kRuleRows), ::testing::ValuesIn(simSeeds())), [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_seed_" + std::to_string(std::get<1>(info.param));
    });

class THLineSim : public THSimSeedTest
{
};

TEST_P(THLineSim, FinishingAgainKeepsTheChannelIdCounterWhileChannelsRemain)
{
    THSimulator sim(seed());
    LinePair p(sim);
    auto lineA = p.bAtA->currentLine();
    ASSERT_TRUE(lineA && lineA->isOpen());
    auto first = p.a.openReliable(p.bAtA, "probe", "one");
    auto second = p.a.openReliable(p.bAtA, "probe", "two");
    sim.runFor(1000);
    // What a re-key that keeps the channels does: finish the line again.
    lineA->openLine();
    auto third = p.a.openReliable(p.bAtA, "probe", "three");
    sim.runFor(1000);
    EXPECT_GT(third->channelId(), second->channelId());
    EXPECT_EQ(third->channelId() % 2, first->channelId() % 2);
    EXPECT_EQ(p.b.recorder->ofType("probe").size(), 3u);
}

TEST_P(THLineSim, AnAbandonedLineNeitherPingsNorResets)
{
    THSimulator sim(seed());
    LinePair p(sim);
    auto lineA = p.bAtA->currentLine();
    ASSERT_TRUE(lineA);
    // Replace the line behind the switch's back, as a later connect would.
    auto replacement = std::make_shared<THLine>(*p.a.context);
    replacement->setToIdentity(p.bAtA);
    p.bAtA->setCurrentLine(replacement);
    sim.runFor(THLine::kPingIntervalMillis + 1000);
    EXPECT_TRUE(lineA->isClosed());
    EXPECT_EQ(lineA->pingTimer(), THNoTimer);
    EXPECT_EQ(p.bAtA->currentLine(), replacement);
    EXPECT_EQ(p.a.log().count("resetting identity"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, THLineSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
