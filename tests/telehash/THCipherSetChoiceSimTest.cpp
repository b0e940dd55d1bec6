// Which cipher set a line ends up with when the two nodes hold different
// combinations of 2a and 3a keys: the highest set both have, agreed on by
// both sides, and a channel packet crosses the line in each direction.
// Every row runs over several simulator seeds.

#include "THSwitchSimNode.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THCipherSetLineInfo.h"
#include "sim/THSimSeeds.h"

#include <gtest/gtest.h>
#include <set>
#include <tuple>

namespace {

const std::uint32_t kAddressOpener = thSimIPv4("10.0.1.1");
const std::uint32_t kAddressResponder = thSimIPv4("10.0.1.2");

// Fixture key pairs of the wire vectors: A and B hold 2a keys, C and D 3a keys.
std::string csidOfFixture(const std::string& fixture)
{
    return fixture == "A" || fixture == "B" ? "2a" : "3a";
}

const nlohmann::json& fixtureEntry(const std::string& fixture)
{
    return wireVectors()[fixture == "A" || fixture == "B" ? "cs2a" : "cs3a"][fixture];
}

std::shared_ptr<THCipherSet> privateSet(const std::string& fixture)
{
    const auto& v = fixtureEntry(fixture);
    if (csidOfFixture(fixture) == "2a") {
        return THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["privateKeyPkcs8"]));
    }
    return THCipherSet3a::initWithPublicKey(fixtureBase64(v["keys"]["3a"]), fixtureBase64(v["secretKey"]));
}

std::shared_ptr<THCipherSet> publicSet(const std::string& fixture)
{
    const auto& v = fixtureEntry(fixture);
    THBytes key = fixtureBase64(v["keys"][csidOfFixture(fixture)]);
    if (csidOfFixture(fixture) == "2a") {
        return THCipherSet2a::initWithPublicKey(key);
    }
    return THCipherSet3a::initWithPublicKey(key);
}

// A node whose identity combines fixture key pairs of different sets.
struct ChoiceNode
{
    ChoiceNode(THSimulator& sim, const std::string& name, std::uint32_t address, std::vector<std::string> fixtures)
        : sim(sim)
        , name(name)
        , address(address)
        , fixtures(std::move(fixtures))
    {
        context = sim.makeNode(name, address);
        local = std::make_shared<THIdentity>(*context);
        for (const auto& fixture : this->fixtures) {
            auto set = privateSet(fixture);
            EXPECT_TRUE(set) << fixture;
            EXPECT_TRUE(local->addCipherSet(set));
        }
        sw().setIdentity(local);
        recorder = std::make_shared<THRecordingSwitchDelegate>();
        sw().setDelegate(recorder);
        auto owned = std::make_shared<THIPv4Transport>(*context);
        transport = owned.get();
        EXPECT_TRUE(transport->startOnPort(kSwitchSimPort));
        sw().addTransport(owned);
        sw().start();
    }

    THSwitch& sw() { return context->defaultSwitch(); }

    // The parts of every set this node holds, as its description lists them.
    THParts parts() const
    {
        THParts all;
        for (const auto& fixture : fixtures) {
            all[csidOfFixture(fixture)] = fixtureEntry(fixture)["parts"][csidOfFixture(fixture)].get<std::string>();
        }
        return all;
    }

    // Learns `other` from its description, taking the keys of the listed
    // sets only (all of them when `csids` is empty), and its address.
    std::shared_ptr<THIdentity> learn(const ChoiceNode& other, const std::set<std::string>& csids = {})
    {
        std::shared_ptr<THIdentity> identity;
        for (const auto& fixture : other.fixtures) {
            if (!csids.empty() && !csids.count(csidOfFixture(fixture))) {
                continue;
            }
            identity = context->identities().identityFromParts(other.parts(), publicSet(fixture));
            EXPECT_TRUE(identity) << fixture;
        }
        if (identity) {
            identity->addPath(
                std::make_shared<THIPV4Path>(transport, THIPv4Endpoint { other.address, kSwitchSimPort }));
        }
        return identity;
    }

    std::shared_ptr<THIdentity> peer(const ChoiceNode& other)
    {
        return context->identities().identityFromHashname(THIdentity::hashnameForParts(other.parts()));
    }

    THSimulator& sim;
    std::string name;
    std::uint32_t address;
    std::vector<std::string> fixtures;
    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> local;
    std::shared_ptr<THRecordingSwitchDelegate> recorder;
    THIPv4Transport* transport = nullptr;
};

std::string lineCipherSet(const std::shared_ptr<THIdentity>& peer)
{
    if (!peer || !peer->currentLine() || !peer->currentLine()->cipherSetInfo()
        || !peer->currentLine()->cipherSetInfo()->cipherSet()) {
        return "none";
    }
    return peer->currentLine()->cipherSetInfo()->cipherSet()->identifier();
}

struct ChoiceRow;
void PrintTo(const ChoiceRow& row, std::ostream* out);

struct ChoiceRow
{
    const char* name;
    std::vector<std::string> opener;
    std::vector<std::string> responder;
    // The responder's sets whose keys the opener knows (all when empty).
    std::set<std::string> openerKnows;
    // Whether the responder has learned the opener's description beforehand.
    bool responderKnowsOpener;
    const char* expected;
};

void PrintTo(const ChoiceRow& row, std::ostream* out)
{
    *out << row.name;
}

// What a node logged, for the failure message of a handshake that did not
// finish.
std::string logOf(THSimulator& sim, const std::string& name)
{
    std::string text;
    for (const auto& line : sim.log(name).lines()) {
        text += "  " + line.text + "\n";
    }
    return text;
}

class THCipherSetChoiceSim : public ::testing::TestWithParam<std::tuple<ChoiceRow, std::uint64_t>>
{
};

TEST_P(THCipherSetChoiceSim, BothSidesAgreeOnTheHighestCommonSetAndCarryAPacket)
{
    const auto& [row, seed] = GetParam();
    SCOPED_TRACE(simSeedTrace(seed));
    THSimulator sim(seed);
    ChoiceNode opener(sim, "opener", kAddressOpener, row.opener);
    ChoiceNode responder(sim, "responder", kAddressResponder, row.responder);
    if (row.responderKnowsOpener) {
        ASSERT_TRUE(responder.learn(opener));
    }
    auto responderAtOpener = opener.learn(responder, row.openerKnows);
    ASSERT_TRUE(responderAtOpener);

    int calls = 0;
    std::shared_ptr<THIdentity> reached;
    opener.sw().openLine(responderAtOpener, [&](const std::shared_ptr<THIdentity>& identity) {
        ++calls;
        reached = identity;
    });
    ASSERT_TRUE(sim.runUntil([&] { return calls > 0; }, 5000));
    EXPECT_EQ(reached, responderAtOpener) << "responder:\n" << logOf(sim, "responder");
    sim.runFor(4000);

    auto openerAtResponder = responder.peer(opener);
    ASSERT_TRUE(responderAtOpener->currentLine() && responderAtOpener->currentLine()->isOpen());
    ASSERT_TRUE(openerAtResponder->currentLine() && openerAtResponder->currentLine()->isOpen());
    EXPECT_EQ(lineCipherSet(responderAtOpener), row.expected);
    EXPECT_EQ(lineCipherSet(openerAtResponder), row.expected);
    EXPECT_EQ(responderAtOpener->currentLine()->inLineId(), openerAtResponder->currentLine()->outLineId());
    EXPECT_EQ(responderAtOpener->currentLine()->outLineId(), openerAtResponder->currentLine()->inLineId());

    // A channel packet crosses, and the answer comes back on the same channel.
    auto openerRecorder = std::make_shared<THRecordingChannelDelegate>();
    auto channel = std::make_shared<THReliableChannel>(responderAtOpener);
    channel->setDelegate(openerRecorder);
    THPacket first(nlohmann::json { { "type", "probe" } });
    first.setBody(THBytes { 'h', 'i' });
    opener.sw().openChannel(channel, std::move(first));
    ASSERT_TRUE(sim.runUntil([&] { return !responder.recorder->ofType("probe").empty(); }, 5000));
    auto inbound = responder.recorder->ofType("probe").front();
    ASSERT_FALSE(inbound.recorder->packets.empty());
    EXPECT_EQ(bodyText(inbound.recorder->packets.front()), "hi");
    EXPECT_EQ(inbound.channel->toIdentity(), openerAtResponder);

    THPacket answer(nlohmann::json::object());
    answer.setBody(THBytes { 'h', 'o' });
    inbound.channel->sendPacket(std::move(answer));
    ASSERT_TRUE(sim.runUntil(
        [&] {
            for (const auto& packet : openerRecorder->packets) {
                if (bodyText(packet) == "ho") {
                    return true;
                }
            }
            return false;
        },
        5000));
    // Still the same set after the traffic and path negotiation.
    EXPECT_EQ(lineCipherSet(responderAtOpener), row.expected);
    EXPECT_EQ(lineCipherSet(openerAtResponder), row.expected);
}

const ChoiceRow kChoiceRows[] = {
    { "2a_to_2a", { "A" }, { "B" }, {}, false, "2a" },
    { "2a_to_2a3a", { "A" }, { "B", "D" }, {}, false, "2a" },
    { "2a3a_to_2a", { "A", "C" }, { "B" }, {}, false, "2a" },
    { "2a3a_to_2a3a", { "A", "C" }, { "B", "D" }, {}, false, "3a" },
    { "2a3a_to_2a3a_both_described", { "A", "C" }, { "B", "D" }, {}, true, "3a" },
    { "3a_to_2a3a", { "C" }, { "B", "D" }, {}, false, "3a" },
    { "2a3a_to_3a", { "A", "C" }, { "D" }, {}, false, "3a" },
    { "3a_to_3a", { "C" }, { "D" }, {}, false, "3a" },
    // The opener knows only the responder's 2a key (say from an older seed
    // list) while the responder knows both of the opener's: the answer must
    // come in the set the open came in, or the line never finishes.
    { "2a3a_knowing_only_2a_to_2a3a_knowing_both", { "A", "C" }, { "B", "D" }, { "2a" }, true, "2a" },
};

INSTANTIATE_TEST_SUITE_P(Rows, THCipherSetChoiceSim,
    ::testing::Combine(::testing::ValuesIn(kChoiceRows), ::testing::ValuesIn(simSeeds())), [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_seed_" + std::to_string(std::get<1>(info.param));
    });

} // namespace
