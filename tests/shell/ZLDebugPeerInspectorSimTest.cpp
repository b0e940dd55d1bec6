// The debug window's peer tree on the simulator: names of seeds, friends and
// strangers, a peer reached only through a relay, channels on the active
// path, and paths that have no address.

#include "THUnreliableChannel.h"
#include "events/ZLAppContext.h"
#include "relay/THRelay.h"
#include "shell/ZLDebugPeerInspector.h"
#include "sim/THSimNat.h"
#include "sim/THSimSeeds.h"
#include "telehash/THSwitchSimNode.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

const std::uint32_t kSeedAddress = thSimIPv4("198.51.100.1");
const std::uint32_t kNatAOutside = thSimIPv4("203.0.113.10");
const std::uint32_t kNatBOutside = thSimIPv4("203.0.113.20");
const std::uint32_t kInsideA = thSimIPv4("192.168.1.2");
const std::uint32_t kInsideB = thSimIPv4("192.168.2.2");

// Symmetric NATs on both sides: no direct path can ever be found, so the
// pair talks through the seed for good.
THSimNatConfig symmetricNat(std::uint32_t outside)
{
    THSimNatConfig config;
    config.outsideAddress = outside;
    config.mapping = THSimNatMapping::Symmetric;
    config.filtering = THSimNatFiltering::PortRestricted;
    return config;
}

// A path of a kind that carries no address (as a Bluetooth or local socket
// path would).
class AddresslessPath : public THPath
{
public:
    AddresslessPath()
        : THPath(nullptr)
    {
        setAvailable(true);
    }
    std::string typeName() const override { return "local"; }
    nlohmann::json information() const override { return { { "type", "local" } }; }
    void sendPacket(const THPacket&) override { }
};

const ZLDebugPeerEntity* peerNamed(const std::vector<ZLDebugPeerEntity>& peers, const std::string& hashname)
{
    for (const auto& peer : peers) {
        if (peer.hashname.ends_with(": " + hashname)) {
            return &peer;
        }
    }
    return nullptr;
}

class ZLDebugPeerInspectorSim : public THSimSeedTest
{
};

TEST_P(ZLDebugPeerInspectorSim, RelayOnlyPeerSeedAndDeadPathsShowAsTheyAre)
{
    THSimulator sim(GetParam());
    THSwitchSimNode seed(sim, "S", "s", kSeedAddress);
    auto& natA = sim.addNat(symmetricNat(kNatAOutside));
    auto& natB = sim.addNat(symmetricNat(kNatBOutside));
    THSwitchSimNode a(sim, "A", "a", kInsideA, &natA);
    THSwitchSimNode b(sim, "B", "b", kInsideB, &natB);
    for (auto* node : { &a, &b }) {
        auto seedIdentity = node->learn(seed);
        seedIdentity->setIsSeed(true);
        node->sw().openLine(seedIdentity);
        ASSERT_TRUE(
            sim.runUntil([&] { return seedIdentity->currentLine() && seedIdentity->currentLine()->isOpen(); }, 5000));
    }
    sim.runFor(3000);

    // A knows B by hashname alone, as a friend's device.
    auto bAtA = a.context->identities().identityFromHashname(b.local->hashname());
    bAtA->setSuggestedCipherSet("2a");
    auto chat = a.openReliable(bAtA, "chat", "hello");
    ASSERT_TRUE(sim.runUntil([&] { return !b.recorder->ofType("chat").empty(); }, 10000));
    ASSERT_TRUE(sim.runUntil([&] { return chat->state() == THChannelState::Open; }, 10000));
    sim.runFor(5000);
    ASSERT_FALSE(bAtA->activePath());
    ASSERT_TRUE(bAtA->relay());

    ZLAppContext app(*a.context);
    ZLDebugPeerInspector inspector(app.notificationCenter());
    ZLDebugPeerInspector::Names names;
    names.seeds = { seed.local->hashname() };
    names.friendName = [&](const std::string& hashname) -> std::optional<std::string> {
        // The seed is also named as a friend: the seed name wins.
        if (hashname == b.local->hashname() || hashname == seed.local->hashname()) {
            return "Bob";
        }
        return std::nullopt;
    };
    auto peers = inspector.inspect(a.sw(), names);

    const auto* seedPeer = peerNamed(peers, seed.local->hashname());
    ASSERT_TRUE(seedPeer);
    EXPECT_EQ(seedPeer->hashname, "Telehash Seed: " + seed.local->hashname());
    EXPECT_EQ(seedPeer->ipAddress, "198.51.100.1");
    ASSERT_FALSE(seedPeer->paths.empty());
    EXPECT_TRUE(seedPeer->paths[0].description.starts_with("ipv4   198.51.100.1:")) << seedPeer->paths[0].description;

    const auto* bob = peerNamed(peers, b.local->hashname());
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->hashname, "Bob: " + b.local->hashname());
    ASSERT_EQ(bob->paths.size(), 1U) << bob->paths.back().description;
    const auto& relayed = bob->paths[0];
    EXPECT_TRUE(relayed.description.starts_with("relay via " + seed.local->hashname() + " channel:"))
        << relayed.description;
    EXPECT_EQ(relayed.relayPeer, seed.local->hashname());
    bool chatShown = false;
    for (const auto& channel : relayed.channels) {
        if (channel.channelID.find("outbound [THReliableChannel]   type:chat, next seq:") != std::string::npos) {
            chatShown = true;
            EXPECT_EQ(channel.image, "NSStatusAvailable");
        }
    }
    EXPECT_TRUE(chatShown);

    // A stranger's path with no address, and a known but unused address.
    bAtA->addPath(std::make_shared<AddresslessPath>());
    auto spare = THIPV4Path::make(a.transport, "198.51.100.77", 4242);
    spare->setPriority(3);
    spare->setAvailable(true);
    bAtA->addPath(spare);
    peers = inspector.inspect(a.sw(), names);
    bob = peerNamed(peers, b.local->hashname());
    ASSERT_TRUE(bob);
    std::vector<std::string> lines;
    for (const auto& path : bob->paths) {
        lines.push_back(path.description);
    }
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_TRUE(lines[0].starts_with("relay via "));
    EXPECT_EQ(lines[1], "AddresslessPath (dead)");
    EXPECT_EQ(lines[2], "ipv4 198.51.100.77:4242 priority:3, bridge: 0, active:1");
    EXPECT_EQ(bob->paths[1].image, "NSAdvanced");
    EXPECT_FALSE(bob->paths[1].active);

    // What was found is reported, unless the caller asks for quiet.
    std::vector<std::string> posted;
    auto token = app.notificationCenter().addObserver({}, nullptr, [&](const ZLNotification& event) {
        if (const auto* message = event.value<std::string>(ZLEventLoggerMessage)) {
            posted.push_back(*message);
        }
    });
    inspector.inspect(a.sw(), names, false);
    EXPECT_TRUE(posted.empty());
    inspector.inspect(a.sw(), names);
    app.notificationCenter().removeObserver(token);
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), "Peerlist reloaded");
    EXPECT_NE(std::find(posted.begin(), posted.end(), "Found AddresslessPath on peer " + bob->hashname), posted.end());
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZLDebugPeerInspectorSim, ::testing::ValuesIn(simSeeds()), simSeedName);

} // namespace
