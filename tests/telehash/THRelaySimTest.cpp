// Introductions and relays in the simulator: reaching a peer known by its
// hashname alone through one or two seeds, behind NATs of each kind, across a
// NAT rebinding and a peer restart, and what forged or hostile introductions
// can (not) do. Every scenario runs over several seeds.

#include "THSwitchSimNode.h"
#include "THUnreliableChannel.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THCipherSetLineInfo.h"
#include "control/THPathHandler.h"
#include "relay/THPeerRelay.h"
#include "relay/THRelay.h"
#include "relay/THRelayForwarding.h"
#include "sim/THSimNat.h"
#include "sim/THSimSeeds.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <vector>

namespace {

const std::uint32_t kSeedAddress = thSimIPv4("198.51.100.1");
const std::uint32_t kSeed2Address = thSimIPv4("198.51.100.2");
const std::uint32_t kPublicA = thSimIPv4("198.51.100.10");
const std::uint32_t kPublicB = thSimIPv4("198.51.100.20");
const std::uint32_t kForgerAddress = thSimIPv4("198.51.100.66");
const std::uint32_t kNatAOutside = thSimIPv4("203.0.113.10");
const std::uint32_t kNatBOutside = thSimIPv4("203.0.113.20");
const std::uint32_t kInsideA = thSimIPv4("192.168.1.2");
const std::uint32_t kInsideB = thSimIPv4("192.168.2.2");

enum class NatKind
{
    None,
    EndpointIndependent,
    Symmetric,
};

THSimNatConfig natConfig(std::uint32_t outside, NatKind kind)
{
    THSimNatConfig config;
    config.outsideAddress = outside;
    config.mapping = kind == NatKind::Symmetric ? THSimNatMapping::Symmetric : THSimNatMapping::EndpointIndependent;
    config.filtering = THSimNatFiltering::PortRestricted;
    return config;
}

// Seeds on the public network; A and B either public too or each behind its
// own NAT. A and B know only the seeds.
struct RelayWorld
{
    RelayWorld(THSimulator& sim, NatKind nat, int seedCount = 1)
        : sim(sim)
    {
        seeds.push_back(std::make_unique<THSwitchSimNode>(sim, "S", "s", kSeedAddress));
        if (seedCount > 1) {
            seeds.push_back(std::make_unique<THSwitchSimNode>(sim, "S2", "s2", kSeed2Address));
        }
        if (nat == NatKind::None) {
            a = std::make_unique<THSwitchSimNode>(sim, "A", "a", kPublicA);
            b = std::make_unique<THSwitchSimNode>(sim, "B", "b", kPublicB);
        } else {
            natA = &sim.addNat(natConfig(kNatAOutside, nat));
            natB = &sim.addNat(natConfig(kNatBOutside, nat));
            a = std::make_unique<THSwitchSimNode>(sim, "A", "a", kInsideA, natA);
            b = std::make_unique<THSwitchSimNode>(sim, "B", "b", kInsideB, natB);
        }
    }

    // Opens lines from `node` to every seed and waits for them.
    void joinSeeds(THSwitchSimNode& node)
    {
        std::vector<std::shared_ptr<THIdentity>> joined;
        for (const auto& seed : seeds) {
            auto identity = node.learn(*seed);
            identity->setIsSeed(true);
            node.sw().openLine(identity);
            joined.push_back(identity);
        }
        ASSERT_TRUE(sim.runUntil(
            [&] {
                for (const auto& identity : joined) {
                    if (!identity->currentLine() || !identity->currentLine()->isOpen()) {
                        return false;
                    }
                }
                return true;
            },
            5000));
    }

    void joinAll()
    {
        joinSeeds(*a);
        joinSeeds(*b);
        // Path answers from the seeds teach A and B their public addresses.
        sim.runFor(3000);
    }

    // `from`'s identity for `to`, known by hashname alone, as an application
    // holds a friend it has no address for.
    static std::shared_ptr<THIdentity> byHashname(THSwitchSimNode& from, THSwitchSimNode& to)
    {
        auto identity = from.context->identities().identityFromHashname(to.local->hashname());
        identity->setSuggestedCipherSet("2a");
        return identity;
    }

    THSimulator& sim;
    THSimNat* natA = nullptr;
    THSimNat* natB = nullptr;
    std::vector<std::unique_ptr<THSwitchSimNode>> seeds;
    std::unique_ptr<THSwitchSimNode> a;
    std::unique_ptr<THSwitchSimNode> b;
};

std::optional<THInboundChannel> inboundWithBody(THSwitchSimNode& node, const std::string& body)
{
    for (const auto& inbound : node.recorder->ofType("chat")) {
        if (!inbound.recorder->packets.empty() && bodyText(inbound.recorder->packets.front()) == body) {
            return inbound;
        }
    }
    return std::nullopt;
}

bool hasPacketWithBody(const THRecordingChannelDelegate& recorder, const std::string& body)
{
    for (const auto& packet : recorder.packets) {
        if (bodyText(packet) == body) {
            return true;
        }
    }
    return false;
}

// `from` opens a reliable "chat" channel to `to` with "hello <tag>", and the
// other side answers "welcome <tag>" on it. True when both arrived in time.
bool exchange(THSimulator& sim, THSwitchSimNode& from, THSwitchSimNode& to, const std::shared_ptr<THIdentity>& peer,
    const std::string& tag, std::int64_t timeoutMillis = 10000)
{
    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    from.openReliable(peer, "chat", "hello " + tag, recorder);
    if (!sim.runUntil([&] { return inboundWithBody(to, "hello " + tag).has_value(); }, timeoutMillis)) {
        return false;
    }
    auto inbound = inboundWithBody(to, "hello " + tag);
    THPacket answer;
    std::string text = "welcome " + tag;
    answer.setBody(THBytes(text.begin(), text.end()));
    inbound->channel->sendPacket(std::move(answer));
    return sim.runUntil([&] { return hasPacketWithBody(*recorder, text); }, timeoutMillis);
}

// Datagrams delivered straight from one address to another (not through a
// seed), counted from the moment of construction.
struct DirectTraffic
{
    DirectTraffic(THSimulator& sim, std::uint32_t fromOutside, std::uint32_t toAddress)
        : sim(sim)
    {
        hook = sim.network().addObserver([this, fromOutside, toAddress](const THSimDatagramEvent& event) {
            if (event.fate == THSimDatagramFate::Delivered && event.from.address == fromOutside
                && event.to.address == toAddress) {
                ++count;
            }
        });
    }
    ~DirectTraffic() { sim.network().removeObserver(hook); }

    THSimulator& sim;
    THSimNetwork::HookId hook;
    std::size_t count = 0;
};

class THRelaySim : public THSimSeedTest
{
};

TEST_P(THRelaySim, ReachesAPeerByHashnameThroughOneSeed)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::None);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);
    ASSERT_TRUE(bAtA->availablePaths().empty());

    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "1"));
    EXPECT_TRUE(world.seeds[0]->log().contains("peer request to " + world.b->local->hashname()));
    EXPECT_TRUE(world.b->log().contains("connect received for " + world.a->local->hashname()));
    // The relayed open carried no address: B's line to A started through
    // the relay, A's answer too.
    auto aAtB = world.b->peer(*world.a);
    ASSERT_TRUE(aAtB->currentLine() && aAtB->currentLine()->isOpen());
    ASSERT_TRUE(bAtA->currentLine() && bAtA->currentLine()->isOpen());

    // Both are public: path negotiation moves them onto the direct path.
    sim.runFor(5000);
    ASSERT_TRUE(bAtA->activePath());
    EXPECT_EQ(bAtA->activePath()->information()["ip"], "198.51.100.20");
    DirectTraffic direct(sim, kPublicA, kPublicB);
    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "2"));
    EXPECT_GT(direct.count, 0U);
}

// Two nodes that know each other only by hashname ask for each other at
// the same moment: each introduction reaches a node that is itself waiting
// for the other's open, and both must still answer it, or each would wait
// for the other until the attempt fails.
TEST_P(THRelaySim, BothAskingForEachOtherAtOnceGetTheLine)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::None);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);
    auto aAtB = RelayWorld::byHashname(*world.b, *world.a);
    bool upAtA = false, upAtB = false;
    world.a->sw().openLine(bAtA, [&](const std::shared_ptr<THIdentity>& done) { upAtA = done != nullptr; });
    world.b->sw().openLine(aAtB, [&](const std::shared_ptr<THIdentity>& done) { upAtB = done != nullptr; });
    ASSERT_TRUE(sim.runUntil([&] { return upAtA && upAtB; }, 10000));
    EXPECT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "a to b"));
    EXPECT_TRUE(exchange(sim, *world.b, *world.a, aAtB, "b to a"));
}

TEST_P(THRelaySim, WithTwoSeedsBothAreAskedAndTheFirstAnswerWins)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::Symmetric, 2);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);

    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "1"));
    for (const auto& seedNode : world.seeds) {
        EXPECT_TRUE(seedNode->log().contains("peer request to " + world.b->local->hashname())) << seedNode->name;
    }
    auto relay = bAtA->relay();
    ASSERT_TRUE(relay);
    ASSERT_TRUE(relay->peerChannel());
    EXPECT_TRUE(relay->channelHasReceived(*relay->peerChannel()));
    // The pair keeps talking for a while, through whichever seed won.
    for (int round = 0; round < 5; ++round) {
        sim.runFor(10000);
        ASSERT_TRUE(exchange(sim, *world.b, *world.a, world.b->peer(*world.a), "again " + std::to_string(round)))
            << "round " << round;
    }
}

struct NatCase
{
    const char* name;
    NatKind kind;
    bool expectDirect;
};

void PrintTo(const NatCase& c, std::ostream* os)
{
    *os << c.name;
}

class THRelayNatSim : public ::testing::TestWithParam<std::tuple<NatCase, std::uint64_t>>
{
};

TEST_P(THRelayNatSim, BehindNatsThePairTalksAndUpgradesWhereItCan)
{
    const auto& [natCase, simSeed] = GetParam();
    THSimulator sim(simSeed);
    RelayWorld world(sim, natCase.kind);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);
    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "first"));

    // Path negotiation runs 0.5 s and 2.5 s after the open.
    sim.runFor(5000);
    DirectTraffic direct(sim, kNatAOutside, kInsideB);
    std::size_t forwardedBefore = 0;
    for (const auto& forwarder : world.seeds[0]->sw().relayForwarding().forwarders()) {
        forwardedBefore += forwarder->forwardedPackets();
    }
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "round " + std::to_string(round))) << "round " << round;
        sim.runFor(2000);
    }
    std::size_t forwardedAfter = 0;
    for (const auto& forwarder : world.seeds[0]->sw().relayForwarding().forwarders()) {
        forwardedAfter += forwarder->forwardedPackets();
    }
    if (natCase.expectDirect) {
        ASSERT_TRUE(bAtA->activePath());
        EXPECT_EQ(bAtA->activePath()->information()["ip"], "203.0.113.20");
        EXPECT_GT(direct.count, 0U);
    } else {
        EXPECT_FALSE(bAtA->activePath());
        EXPECT_EQ(direct.count, 0U);
        EXPECT_GT(forwardedAfter, forwardedBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(Nats, THRelayNatSim,
    ::testing::Combine(::testing::Values(NatCase { "endpointIndependent", NatKind::EndpointIndependent, true },
                           NatCase { "symmetric", NatKind::Symmetric, false }),
        ::testing::ValuesIn(simSeeds())),
    [](const ::testing::TestParamInfo<std::tuple<NatCase, std::uint64_t>>& info) {
        return std::string(std::get<0>(info.param).name) + "_seed" + std::to_string(std::get<1>(info.param));
    });

TEST_P(THRelaySim, ANatRebindingMidSessionRecovers)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::EndpointIndependent);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);
    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "before"));
    sim.runFor(5000);
    ASSERT_TRUE(bAtA->activePath());

    // A's NAT forgets its mappings: every address the others know for A is
    // stale at once.
    world.natA->rebind();
    bool recovered = false;
    for (int attempt = 0; attempt < 12 && !recovered; ++attempt) {
        recovered = exchange(sim, *world.a, *world.b, bAtA, "after " + std::to_string(attempt), 10000);
    }
    EXPECT_TRUE(recovered);
    // And it stays usable.
    EXPECT_TRUE(exchange(sim, *world.b, *world.a, world.b->peer(*world.a), "later"));
}

TEST_P(THRelaySim, AForgedConnectLeavesALiveLineUntouched)
{
    THSimulator sim(seed());
    THSwitchSimNode a(sim, "A", "a", kPublicA);
    THSwitchSimNode b(sim, "B", "b", kPublicB);
    THSwitchSimNode forger(sim, "T", "t", kForgerAddress);
    auto bAtA = a.learn(b);
    auto bAtT = forger.learn(b);
    a.sw().openLine(bAtA);
    forger.sw().openLine(bAtT);
    ASSERT_TRUE(sim.runUntil(
        [&] {
            return bAtA->currentLine() && bAtA->currentLine()->isOpen() && bAtT->currentLine()
                && bAtT->currentLine()->isOpen();
        },
        5000));
    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    auto channel = a.openReliable(bAtA, "chat", "hello", recorder);
    ASSERT_TRUE(sim.runUntil([&] { return inboundWithBody(b, "hello").has_value(); }, 5000));
    sim.runFor(3000);

    auto aAtB = b.peer(a);
    auto lineBefore = aAtB->currentLine();
    auto outLineBefore = lineBefore->outLineId();
    auto activeBefore = aAtB->activePath()->information();
    auto channelsBefore = aAtB->channels().size();

    // T claims to introduce A, with A's real (public) key and T's address.
    auto line = bAtT->currentLine();
    THPacket forged(nlohmann::json { { "type", "connect" }, { "c", line->nextChannelId() },
        { "from", a.local->parts() },
        { "paths", nlohmann::json::array({ { { "type", "ipv4" }, { "ip", "198.51.100.66" }, { "port", 42424 } } }) } });
    forged.setBody(a.local->cipherPart("2a")->publicKey());
    line->sendPacket(forged);
    sim.runFor(5000);

    EXPECT_TRUE(b.log().contains("while its line is live"));
    EXPECT_EQ(aAtB->currentLine(), lineBefore);
    EXPECT_TRUE(lineBefore->isOpen());
    EXPECT_EQ(lineBefore->outLineId(), outLineBefore);
    ASSERT_TRUE(aAtB->activePath());
    EXPECT_EQ(aAtB->activePath()->information(), activeBefore);
    EXPECT_EQ(aAtB->channels().size(), channelsBefore);
    EXPECT_FALSE(b.sw().relayHasPeerChannel(*aAtB));
    // The existing channel still carries traffic both ways.
    auto inbound = inboundWithBody(b, "hello");
    THPacket more;
    std::string text = "still here";
    more.setBody(THBytes(text.begin(), text.end()));
    inbound->channel->sendPacket(std::move(more));
    EXPECT_TRUE(sim.runUntil([&] { return hasPacketWithBody(*recorder, text); }, 5000));
}

TEST_P(THRelaySim, APeerThatRestartedIsReachableAgainWithinSeconds)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::None);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);
    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "before"));
    sim.runFor(5000);

    // A restarts: same key and address, no memory. B's line to it is live.
    world.a.reset();
    // It comes back at another address, as after a new DHCP lease.
    world.a = std::make_unique<THSwitchSimNode>(sim, "A", "a2", kPublicA + 1);
    world.joinSeeds(*world.a);
    auto bAtNewA = RelayWorld::byHashname(*world.a, *world.b);
    std::int64_t start = sim.elapsedMillis();
    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtNewA, "after", 10000));
    EXPECT_LT(sim.elapsedMillis() - start, 10000);
    EXPECT_TRUE(exchange(sim, *world.b, *world.a, world.b->peer(*world.a), "back"));
}

TEST_P(THRelaySim, HostileIntroductionsChangeNothing)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::None);
    world.joinAll();
    THSwitchSimNode forger(sim, "T", "t", kForgerAddress);
    world.joinSeeds(forger);
    auto bAtT = forger.learn(*world.b);
    forger.sw().openLine(bAtT);
    ASSERT_TRUE(sim.runUntil([&] { return bAtT->currentLine() && bAtT->currentLine()->isOpen(); }, 5000));
    auto aAtB = world.b->peer(*world.a);
    auto sAtT = forger.peer(*world.seeds[0]);

    const auto aParts = world.a->local->parts();
    const auto aKey = world.a->local->cipherPart("2a")->publicKey();
    THParts withHigherSet = aParts;
    withHigherSet["3a"] = std::string(64, 'a');
    THBytes otherKey = forger.local->cipherPart("2a")->publicKey();
    // A well-formed 3a key that is not the 3a part of "from".
    THBytes unnamed3aKey(THCipherSet3a::keyLength, 0x42);

    struct Connect
    {
        const char* name;
        nlohmann::json from;
        THBytes body;
    };
    const std::vector<Connect> connects {
        { "from not an object", "A", aKey },
        { "from with a bad fingerprint", nlohmann::json { { "2a", "XYZ" } }, aKey },
        { "3a key that is not the 3a part of from", withHigherSet, unnamed3aKey },
        { "key that does not match from", aParts, otherKey },
        { "empty key", aParts, {} },
    };
    for (const auto& c : connects) {
        auto line = bAtT->currentLine();
        THPacket connect(nlohmann::json { { "type", "connect" }, { "c", line->nextChannelId() }, { "from", c.from } });
        connect.setBody(c.body);
        line->sendPacket(connect);
    }
    // Requests to the seed: an unknown target, garbage paths, a channel id
    // of the seed's own numbering.
    auto seedLine = sAtT->currentLine();
    nlohmann::json garbagePaths = nlohmann::json::array();
    garbagePaths.push_back({ { "type", "ipv4" }, { "ip", "224.0.0.1" }, { "port", 42424 } });
    garbagePaths.push_back({ { "type", "ipv4" }, { "ip", "255.255.255.255" }, { "port", 42424 } });
    garbagePaths.push_back({ { "type", "ipv4" }, { "ip", "198.51.100.77" }, { "port", 70000 } });
    garbagePaths.push_back({ { "type", "ipv4" }, { "ip", 12 }, { "port", 1 } });
    for (int i = 0; i < 1000; ++i) {
        garbagePaths.push_back(
            { { "type", "ipv4" }, { "ip", "198.51.100." + std::to_string(100 + i % 100) }, { "port", 1000 + i } });
    }
    THPacket unknown(nlohmann::json { { "type", "peer" }, { "c", seedLine->nextChannelId() },
        { "peer", std::string(64, 'e') }, { "paths", nlohmann::json::array() } });
    unknown.setBody(otherKey);
    seedLine->sendPacket(unknown);
    THPacket notOurs(nlohmann::json { { "type", "peer" }, { "c", seedLine->nextChannelId() + 1 },
        { "peer", world.b->local->hashname() }, { "paths", nlohmann::json::array() } });
    notOurs.setBody(otherKey);
    seedLine->sendPacket(notOurs);
    THPacket flood(nlohmann::json { { "type", "peer" }, { "c", seedLine->nextChannelId() },
        { "peer", world.b->local->hashname() }, { "paths", garbagePaths } });
    flood.setBody(otherKey);
    seedLine->sendPacket(flood);
    sim.runFor(3000);

    EXPECT_FALSE(world.b->log().contains("connect received for " + world.a->local->hashname()));
    // Each refused connect was answered with "end" (which T, having no such
    // channel of its numbering, drops).
    EXPECT_EQ(forger.log().count("of our numbering from " + world.b->local->hashname()), connects.size());
    EXPECT_FALSE(aAtB->currentLine());
    EXPECT_TRUE(world.seeds[0]->log().contains("unable to establish line for peer request"));
    EXPECT_TRUE(world.seeds[0]->log().contains("of our numbering from " + forger.local->hashname()));
    // The one acceptable request reached B with at most one offer's worth
    // of well-formed, sendable paths.
    auto tAtB = world.b->peer(forger);
    EXPECT_LE(tAtB->availablePaths().size(), THPathHandler::kMaxPeerPaths);
    for (const auto& path : tAtB->availablePaths()) {
        auto ip = path->information()["ip"].get<std::string>();
        EXPECT_NE(ip, "224.0.0.1");
        EXPECT_NE(ip, "255.255.255.255");
    }
    EXPECT_LE(tAtB->availablePaths().size(), 1 + THPathHandler::kMaxOfferedPaths);
}

TEST_P(THRelaySim, AnIntroducerForwardsOnlyWithinItsBudget)
{
    THSimulator sim(seed());
    RelayWorld world(sim, NatKind::Symmetric);
    world.joinAll();
    auto bAtA = RelayWorld::byHashname(*world.a, *world.b);
    ASSERT_TRUE(exchange(sim, *world.a, *world.b, bAtA, "1"));
    auto forwarders = world.seeds[0]->sw().relayForwarding().forwarders();
    ASSERT_EQ(forwarders.size(), 1U);
    auto forwarder = forwarders.front();
    std::uint64_t before = forwarder->forwardedPackets();

    // A floods B through the relay with packets B cannot use.
    THPacket junk(nlohmann::json { { "junk", true } });
    junk.setBody(THBytes(900, 0x42));
    for (std::uint64_t i = 0; i < THPeerRelay::kPacketsPerSecond * 4; ++i) {
        bAtA->relay()->sendPacket(junk);
    }
    sim.runFor(1000);
    std::uint64_t forwarded = forwarder->forwardedPackets() - before;
    EXPECT_LE(forwarded, THPeerRelay::kPacketsPerSecond * 3);
    EXPECT_GT(forwarder->droppedPackets(), 0U);
    // Once the burst has drained the relay works again.
    sim.runFor(5000);
    EXPECT_TRUE(exchange(sim, *world.b, *world.a, world.b->peer(*world.a), "2"));
}

// Introductions between nodes holding 2a, 3a or both. The requester sends
// the key of one set (the highest set both hold when it knows the target's
// parts, else the application's suggestion), which need not be the highest
// set it names in "from": the target takes the key as the set whose part it
// matches.

// Fixed key pairs: the requester's 2a key is fixture A and its 3a key C, the
// target's B and D; the seed holds 2a key S and a 3a pair from a fixed
// secret, so it has a line to every node.
std::shared_ptr<THCipherSet> fixture3aKeyPair(const std::string& name)
{
    const auto& v = wireVectors()["cs3a"][name];
    return THCipherSet3a::initWithPublicKey(fixtureBase64(v["keys"]["3a"]), fixtureBase64(v["secretKey"]));
}

std::vector<std::shared_ptr<THCipherSet>> keyPairs(
    const std::string& sets, const std::string& fixture2a, std::shared_ptr<THCipherSet> keyPair3a)
{
    std::vector<std::shared_ptr<THCipherSet>> pairs;
    if (sets.find("2a") != std::string::npos) {
        pairs.push_back(THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(fixture2a)));
    }
    if (sets.find("3a") != std::string::npos) {
        pairs.push_back(std::move(keyPair3a));
    }
    return pairs;
}

std::string lineCipherSet(const std::shared_ptr<THIdentity>& peer)
{
    const auto& line = peer ? peer->currentLine() : nullptr;
    if (!line || !line->isOpen() || !line->cipherSetInfo() || !line->cipherSetInfo()->cipherSet()) {
        return "none";
    }
    return line->cipherSetInfo()->cipherSet()->identifier();
}

// The end of a node's log, for the failure message of an introduction that
// did not finish.
std::string lastLines(const THMemoryLogSink& log, std::size_t count = 40)
{
    const auto& lines = log.lines();
    std::string text;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        text += "  " + lines[i].text + "\n";
    }
    return text;
}

// What an application suggests for a peer it cannot see the sets of: 2a,
// which every application identity holds, else its own highest set.
std::string applicationSuggestion(const THIdentity& local)
{
    return local.cipherPart("2a") ? "2a" : local.cipherParts().rbegin()->first;
}

struct IntroducedSetRow
{
    const char* name;
    const char* requester;
    const char* target;
    // The requester holds the target's description without paths (parts
    // and keys); otherwise only its hashname.
    bool requesterKnowsParts;
    const char* expected;
};

void PrintTo(const IntroducedSetRow& row, std::ostream* out)
{
    *out << row.name;
}

class THRelayCipherSetSim : public ::testing::TestWithParam<std::tuple<IntroducedSetRow, std::uint64_t>>
{
};

TEST_P(THRelayCipherSetSim, IntroducedLinesCompleteInASetBothHold)
{
    const auto& [row, simSeed] = GetParam();
    SCOPED_TRACE(simSeedTrace(simSeed));
    THSimulator sim(simSeed);
    THSwitchSimNode seed(
        sim, keyPairs("2a3a", "S", THCipherSet3a::initWithPublicKey({}, THBytes(32, 0x5e))), "s", kSeedAddress);
    THSwitchSimNode requester(sim, keyPairs(row.requester, "A", fixture3aKeyPair("C")), "a", kPublicA);
    THSwitchSimNode target(sim, keyPairs(row.target, "B", fixture3aKeyPair("D")), "b", kPublicB);
    std::vector<std::shared_ptr<THIdentity>> seedLines;
    for (auto* node : { &requester, &target }) {
        auto seedIdentity = node->learn(seed);
        seedIdentity->setIsSeed(true);
        node->sw().openLine(seedIdentity);
        seedLines.push_back(seedIdentity);
    }
    ASSERT_TRUE(sim.runUntil(
        [&] {
            return std::all_of(seedLines.begin(), seedLines.end(),
                [](const auto& identity) { return identity->currentLine() && identity->currentLine()->isOpen(); });
        },
        5000));
    sim.runFor(3000);

    auto targetAtRequester = row.requesterKnowsParts ? requester.learn(target, false) : requester.peer(target);
    ASSERT_TRUE(targetAtRequester && targetAtRequester->availablePaths().empty());
    targetAtRequester->setSuggestedCipherSet(applicationSuggestion(*requester.local));

    ASSERT_TRUE(exchange(sim, requester, target, targetAtRequester, "there"))
        << "target:\n"
        << lastLines(target.log()) << "requester:\n"
        << lastLines(requester.log());
    EXPECT_TRUE(target.log().contains("connect received for " + requester.local->hashname()));
    auto requesterAtTarget = target.peer(requester);
    EXPECT_EQ(lineCipherSet(targetAtRequester), row.expected);
    EXPECT_EQ(lineCipherSet(requesterAtTarget), row.expected);
    // The target talks back on a channel of its own.
    EXPECT_TRUE(exchange(sim, target, requester, requesterAtTarget, "back"));
}

// Every pair of nodes that share a set, in both directions.
const IntroducedSetRow kIntroducedSetRows[] = {
    { "2a_to_2a", "2a", "2a", false, "2a" },
    { "2a_to_2a3a", "2a", "2a3a", false, "2a" },
    { "2a3a_to_2a", "2a3a", "2a", false, "2a" },
    { "2a3a_to_2a3a", "2a3a", "2a3a", false, "2a" },
    { "2a3a_knowing_parts_to_2a3a", "2a3a", "2a3a", true, "3a" },
    { "2a3a_knowing_parts_to_2a", "2a3a", "2a", true, "2a" },
    { "2a3a_knowing_parts_to_3a", "2a3a", "3a", true, "3a" },
    { "3a_to_2a3a", "3a", "2a3a", false, "3a" },
    { "3a_to_3a", "3a", "3a", false, "3a" },
};

INSTANTIATE_TEST_SUITE_P(Rows, THRelayCipherSetSim,
    ::testing::Combine(::testing::ValuesIn(kIntroducedSetRows), ::testing::ValuesIn(simSeeds())), [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_seed" + std::to_string(std::get<1>(info.param));
    });

INSTANTIATE_TEST_SUITE_P(Seeds, THRelaySim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
