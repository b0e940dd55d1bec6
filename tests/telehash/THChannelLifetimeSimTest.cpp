// Lifetimes around channels: a delegate that detaches itself, closes its
// channel or drops its owner from inside each callback; channels, lines,
// identities and relays held after their node is gone; a node's teardown
// ending its channels. Run under AddressSanitizer, a use after free aborts.

#include "THSwitchSimNode.h"
#include "THUnreliableChannel.h"
#include "relay/THRelay.h"
#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressNobody = thSimIPv4("10.0.0.77");

enum class Misdeed
{
    Detach,
    Close,
    DropOwner,
};

enum class Trigger
{
    Opened, // the channel enters the open state
    Packet, // the peer sends data
    PeerError, // the peer sends "err"
    Reset, // our side resets the peer's identity
    LineFails, // the channel waits for a line that never comes
    NodeTeardown, // the node goes away with the channel open
    CanSendMore, // a paced writer's buffer drains (reliable channels)
};

// What an application object owning a channel does when it goes away.
struct Owner
{
    std::shared_ptr<THChannel> channel;
    ~Owner()
    {
        if (channel) {
            channel->setDelegate(nullptr);
            channel->close();
        }
    }
};

// Misbehaves once, in the callback it is told, then keeps writing to its own
// members: freed during its own call, that write is a use after free.
class MisbehavingDelegate : public THChannelDelegate
{
public:
    MisbehavingDelegate(std::string when, Misdeed misdeed, std::shared_ptr<Owner>* owner,
        std::shared_ptr<std::vector<std::string>> calls)
        : m_when(std::move(when))
        , m_misdeed(misdeed)
        , m_owner(owner)
        , m_calls(std::move(calls))
    {
    }

    bool channelHandlePacket(THChannel& channel, const THPacket&) override
    {
        act(channel, "packet");
        return true;
    }
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override
    {
        act(channel, "state " + std::to_string(static_cast<int>(state)));
    }
    void channelDidFailWithError(THChannel& channel, const THChannelError&) override { act(channel, "error"); }
    void channelCanSendMore(THChannel& channel) override { act(channel, "cansend"); }

private:
    void act(THChannel& channel, const std::string& callback)
    {
        m_calls->push_back(callback);
        if (m_done || callback.rfind(m_when, 0) != 0) {
            return;
        }
        m_done = true;
        switch (m_misdeed) {
        case Misdeed::Detach:
            channel.setDelegate(nullptr);
            break;
        case Misdeed::Close:
            channel.close();
            break;
        case Misdeed::DropOwner:
            m_owner->reset();
            break;
        }
        // Touches this object after the misdeed.
        m_note = "survived " + callback;
        m_calls->push_back(m_note);
    }

    std::string m_when;
    Misdeed m_misdeed;
    std::shared_ptr<Owner>* m_owner;
    std::shared_ptr<std::vector<std::string>> m_calls;
    bool m_done = false;
    std::string m_note;
};

struct Row
{
    Trigger trigger;
    const char* callback; // prefix of the callback that misbehaves
    Misdeed misdeed;
    bool reliable;
};

std::string rowName(const Row& row)
{
    static const char* triggers[]
        = { "Opened", "Packet", "PeerError", "Reset", "LineFails", "NodeTeardown", "CanSendMore" };
    static const char* misdeeds[] = { "Detach", "Close", "DropOwner" };
    std::string callback = row.callback;
    callback = callback.substr(0, callback.find(' '));
    return std::string(triggers[static_cast<int>(row.trigger)]) + "_" + callback + "_"
        + misdeeds[static_cast<int>(row.misdeed)] + (row.reliable ? "_Reliable" : "_Unreliable");
}

std::vector<Row> rows()
{
    std::vector<Row> all;
    const std::vector<std::pair<Trigger, const char*>> triggers {
        { Trigger::Opened, "state 1" },
        { Trigger::Packet, "packet" },
        { Trigger::PeerError, "error" },
        { Trigger::PeerError, "state 4" },
        { Trigger::Reset, "state 3" },
        { Trigger::LineFails, "error" },
        { Trigger::LineFails, "state 4" },
        { Trigger::NodeTeardown, "state 3" },
        { Trigger::CanSendMore, "cansend" },
    };
    for (const auto& [trigger, callback] : triggers) {
        for (Misdeed misdeed : { Misdeed::Detach, Misdeed::Close, Misdeed::DropOwner }) {
            for (bool reliable : { true, false }) {
                if (reliable || trigger != Trigger::CanSendMore) {
                    all.push_back({ trigger, callback, misdeed, reliable });
                }
            }
        }
    }
    return all;
}

class THChannelMisdeedSim : public ::testing::TestWithParam<std::tuple<Row, std::uint64_t>>
{
};

std::shared_ptr<THChannel> makeChannel(bool reliable, const std::shared_ptr<THIdentity>& to)
{
    if (reliable) {
        return std::make_shared<THReliableChannel>(to);
    }
    return std::make_shared<THUnreliableChannel>(to);
}

TEST_P(THChannelMisdeedSim, DelegateSurvivesItsOwnMisdeed)
{
    const auto& [row, seed] = GetParam();
    THSimulator sim(seed);
    auto a = std::make_unique<THSwitchSimNode>(sim, "A", "a", kAddressA);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    auto calls = std::make_shared<std::vector<std::string>>();

    std::shared_ptr<THIdentity> to;
    if (row.trigger == Trigger::LineFails) {
        // Known keys, an address where nobody answers.
        auto key = THCipherSet2a::initWithPublicKey(b.local->cipherPart("2a")->publicKey());
        to = a->context->identities().identityFromParts(b.local->parts(), key);
        to->addPath(std::make_shared<THIPV4Path>(a->transport, THIPv4Endpoint { kAddressNobody, kSwitchSimPort }));
    } else {
        to = a->learn(b);
        bool up = false;
        a->sw().openLine(to, [&up](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
        ASSERT_TRUE(sim.runUntil([&] { return up; }, 5000));
        sim.runFor(3000);
    }

    auto owner = std::make_shared<Owner>();
    owner->channel = makeChannel(row.reliable, to);
    owner->channel->setDelegate(std::make_shared<MisbehavingDelegate>(row.callback, row.misdeed, &owner, calls));
    std::weak_ptr<THChannel> weakChannel = owner->channel;
    a->sw().openChannel(owner->channel, THPacket(nlohmann::json { { "type", "misdeed" } }));
    sim.runFor(1000);

    std::shared_ptr<THChannel> atB;
    if (row.trigger == Trigger::Packet || row.trigger == Trigger::PeerError) {
        auto inbound = b.recorder->ofType("misdeed");
        ASSERT_EQ(inbound.size(), 1u);
        atB = inbound[0].channel;
    }
    switch (row.trigger) {
    case Trigger::Opened:
    case Trigger::LineFails:
        sim.runFor(5000);
        break;
    case Trigger::Packet:
        for (int i = 0; i < 3; ++i) {
            THPacket data(nlohmann::json { { "n", i } });
            atB->sendPacket(std::move(data));
        }
        sim.runFor(3000);
        break;
    case Trigger::PeerError:
        atB->sendPacket(THPacket(nlohmann::json { { "err", "go away" } }));
        sim.runFor(3000);
        break;
    case Trigger::Reset:
        to->reset();
        sim.runFor(1000);
        break;
    case Trigger::NodeTeardown:
        to.reset();
        a.reset();
        break;
    case Trigger::CanSendMore: {
        auto& channel = static_cast<THReliableChannel&>(*owner->channel);
        while (channel.canSendMore()) {
            THPacket data(nlohmann::json { { "bulk", true } });
            data.setBody(THBytes(1000, 0x42));
            channel.sendPacket(std::move(data));
        }
        sim.runFor(10000);
        break;
    }
    }
    const std::string survived = std::string("survived ") + row.callback;
    bool misbehaved = false;
    for (const auto& call : *calls) {
        misbehaved = misbehaved || call.rfind(survived, 0) == 0;
    }
    EXPECT_TRUE(misbehaved) << "the callback under test never came";
    // Whatever the misdeed, nothing keeps the channel past the node.
    owner.reset();
    to.reset();
    a.reset();
    EXPECT_TRUE(weakChannel.expired());
}

std::string misdeedName(const ::testing::TestParamInfo<std::tuple<Row, std::uint64_t>>& info)
{
    return rowName(std::get<0>(info.param)) + "_seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    Table, THChannelMisdeedSim, ::testing::Combine(::testing::ValuesIn(rows()), ::testing::Values(1, 2)), misdeedName);

class THContextLifetimeSim : public THSimSeedTest
{
};

// Channels, a line, an identity, a relay and a transport that application
// code kept after the node went away: the node's teardown ended the channels,
// and later calls and destruction touch nothing of the dead context.
TEST_P(THContextLifetimeSim, ObjectsHeldPastTheNodeAreInert)
{
    THSimulator sim(seed());
    auto a = std::make_unique<THSwitchSimNode>(sim, "A", "a", kAddressA);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    auto to = a->learn(b);
    bool up = false;
    a->sw().openLine(to, [&up](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
    ASSERT_TRUE(sim.runUntil([&] { return up; }, 5000));

    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    auto reliable = a->openReliable(to, "kept", "hello", recorder);
    auto unreliable = std::make_shared<THUnreliableChannel>(to);
    auto unreliableRecorder = std::make_shared<THRecordingChannelDelegate>();
    unreliable->setDelegate(unreliableRecorder);
    a->sw().openChannel(unreliable, THPacket(nlohmann::json { { "type", "kept-too" } }));
    // Unacknowledged data, so the reliable channel has timers armed.
    sim.network().addFilter(
        [](const THIPv4Endpoint&, const THIPv4Endpoint&, THBytes&) { return THSimFilterVerdict::Drop; });
    for (int i = 0; i < 5; ++i) {
        reliable->sendPacket(THPacket(nlohmann::json { { "n", i } }));
    }
    sim.runFor(100);
    auto line = to->currentLine();
    auto relay = std::make_shared<THRelay>(*a->context, to);
    ASSERT_TRUE(line);

    a.reset();
    // The teardown finished the channels, and their delegates heard it.
    EXPECT_EQ(reliable->state(), THChannelState::Ended);
    EXPECT_EQ(unreliable->state(), THChannelState::Ended);
    ASSERT_FALSE(recorder->states.empty());
    EXPECT_EQ(recorder->states.back(), THChannelState::Ended);
    ASSERT_FALSE(unreliableRecorder->states.empty());
    EXPECT_EQ(unreliableRecorder->states.back(), THChannelState::Ended);

    // Calls after the node's end do nothing.
    reliable->sendPacket(THPacket(nlohmann::json { { "late", true } }));
    reliable->close();
    unreliable->sendPacket(THPacket(nlohmann::json { { "late", true } }));
    unreliable->close();
    line->sendPacket(THPacket(nlohmann::json { { "c", 9 } }));
    line->close();
    to->sendPacket(THPacket(nlohmann::json { { "c", 9 } }));
    to->reset();
    sim.runFor(60000);
    // And so does destroying them.
    relay.reset();
    line.reset();
    reliable.reset();
    unreliable.reset();
    to.reset();
    sim.runFor(60000);
}

// An application that gives up on a channel before its line is up: the line
// coming up later must not open it after all.
TEST_P(THContextLifetimeSim, ChannelClosedWhileWaitingForItsLineNeverOpens)
{
    THSimulator sim(seed());
    THSwitchSimNode a(sim, "A", "a", kAddressA);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    auto to = a.learn(b);
    std::vector<std::shared_ptr<THChannel>> channels;
    for (bool reliable : { true, false }) {
        auto channel = makeChannel(reliable, to);
        channel->setDelegate(std::make_shared<THRecordingChannelDelegate>());
        a.sw().openChannel(channel, THPacket(nlohmann::json { { "type", "abandoned" } }));
        channel->close();
        EXPECT_EQ(channel->state(), THChannelState::Ended);
        channels.push_back(channel);
    }
    auto kept = a.openReliable(to, "kept", "still wanted");
    sim.runFor(5000);
    EXPECT_TRUE(b.recorder->ofType("abandoned").empty());
    EXPECT_EQ(b.recorder->ofType("kept").size(), 1u);
    for (const auto& channel : channels) {
        EXPECT_EQ(channel->state(), THChannelState::Ended);
        EXPECT_EQ(channel->channelId(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, THContextLifetimeSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
