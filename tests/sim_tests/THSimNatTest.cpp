/*
 * Checks the simulated NAT from the outside, by sending datagrams between probes and looking at
 * what arrives and from which endpoint. NatWorld sets up one inside node and three public ones,
 * and its seenBy() both opens a mapping and reports it, so tests call it before sending anything
 * back in. The suites cover how outside ports are assigned, kept, rebound and expired, which
 * senders are let in, traffic between neighbours behind one NAT, and hole punching between two
 * NATs. Sends only take effect at the receiver once the test runs the simulator.
 */
#include "sim/THSimSeeds.h"
#include "sim/THSimUdpProbe.h"
#include "sim/THSimulator.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The outside and peer addresses come from blocks reserved for documentation, the inside ones from
// a private range.
const std::uint32_t kOutside = thSimIPv4("203.0.113.1");
const std::uint32_t kOutside2 = thSimIPv4("203.0.113.2");
const std::uint32_t kInside = thSimIPv4("192.168.1.2");
const std::uint32_t kInside2 = thSimIPv4("192.168.1.3");
const std::uint32_t kPeer1 = thSimIPv4("198.51.100.1");
const std::uint32_t kPeer2 = thSimIPv4("198.51.100.2");
const std::uint32_t kStranger = thSimIPv4("198.51.100.3");

THSimNatConfig natConfig(THSimNatMapping mapping, THSimNatFiltering filtering, std::uint32_t outside = kOutside)
{
    // Fields not set here keep their defaults, among them the mapping timeout and the first port,
    // which other tests rely on or override.
    THSimNatConfig config;
    config.outsideAddress = outside;
    config.mapping = mapping;
    config.filtering = filtering;
    return config;
}

struct NatKind
{
    const char* name;
    THSimNatMapping mapping;
    THSimNatFiltering filtering;
};

// Names the case in gtest's failure output instead of dumping bytes.
void PrintTo(const NatKind& c, std::ostream* os)
{
    *os << c.name;
}

const NatKind kFullCone { "fullCone", THSimNatMapping::EndpointIndependent, THSimNatFiltering::FullCone };
const NatKind kAddressRestricted { "addressRestricted", THSimNatMapping::EndpointIndependent,
    THSimNatFiltering::AddressRestricted };
const NatKind kPortRestricted { "portRestricted", THSimNatMapping::EndpointIndependent,
    THSimNatFiltering::PortRestricted };
// The filter is the same as for kPortRestricted, so any difference in results between the two
// comes from the mapping alone.
const NatKind kSymmetric { "symmetric", THSimNatMapping::Symmetric, THSimNatFiltering::PortRestricted };

// One node behind a NAT and three on the public network.
struct NatWorld
{
    explicit NatWorld(const NatKind& kind, std::uint64_t seed = 1)
        : sim(seed)
        , nat(sim.addNat(natConfig(kind.mapping, kind.filtering)))
        , inside(sim, "inside", kInside, 5000, &nat)
        , peer1(sim, "peer1", kPeer1, 7000)
        , peer2(sim, "peer2", kPeer2, 7000)
        , stranger(sim, "stranger", kStranger, 7000)
    {
    }

    // The inside socket's outside endpoint as `peer` sees it.
    THIPv4Endpoint seenBy(THSimUdpProbe& peer)
    {
        // Drops what earlier calls recorded, so the size check below counts this probe alone. The
        // inside node's own record is left as it is.
        peer.clear();
        inside.send(peer.endpoint(), "probe");
        sim.runUntilIdle();
        // EXPECT and a zero endpoint as fallback, because ASSERT uses a bare return and cannot
        // stand in a function that returns a value.
        EXPECT_EQ(peer.received().size(), 1u);
        return peer.received().empty() ? THIPv4Endpoint {} : peer.received().back().from;
    }

    // Declared first so that it is built before the NAT and the probes that use it, and destroyed
    // after them.
    THSimulator sim;
    THSimNat& nat;
    THSimUdpProbe inside;
    THSimUdpProbe peer1;
    THSimUdpProbe peer2;
    THSimUdpProbe stranger;
};

class THSimNatMappingTest : public ::testing::TestWithParam<NatKind>
{
};

// Sends to two peers and compares the source endpoints they see. An endpoint-independent NAT shows
// both the same one and holds one mapping; a symmetric NAT gives each destination its own port and
// holds two. The third send, to peer1 again, must add none.
TEST_P(THSimNatMappingTest, PeersSeeTheOutsideEndpoint)
{
    NatWorld world(GetParam());
    const auto toPeer1 = world.seenBy(world.peer1);
    const auto toPeer2 = world.seenBy(world.peer2);
    EXPECT_EQ(toPeer1.address, kOutside);
    EXPECT_EQ(toPeer2.address, kOutside);
    EXPECT_EQ(world.seenBy(world.peer1), toPeer1); // a mapping is kept while in use
    if (GetParam().mapping == THSimNatMapping::EndpointIndependent) {
        EXPECT_EQ(toPeer1, toPeer2);
        EXPECT_EQ(world.nat.mappingCount(), 1u);
    } else {
        EXPECT_NE(toPeer1.port, toPeer2.port);
        EXPECT_EQ(world.nat.mappingCount(), 2u);
    }
    // Asks the NAT directly, without sending, and must agree with what peer2 saw on the wire.
    EXPECT_EQ(world.nat.mappedEndpoint(world.inside.endpoint(), world.peer2.endpoint()), toPeer2);

    // Replies from the exact endpoint come back, showing the peer as the source.
    world.peer1.send(toPeer1, "reply1");
    world.peer2.send(toPeer2, "reply2");
    world.sim.runUntilIdle();
    // Comparing whole lists also fixes the arrival order. Fatal, because the lines below index
    // both entries.
    ASSERT_EQ(world.inside.receivedTexts(), (std::vector<std::string> { "reply1", "reply2" }));
    EXPECT_EQ(world.inside.received()[0].from, world.peer1.endpoint());
    EXPECT_EQ(world.inside.received()[1].from, world.peer2.endpoint());
}

// After rebind() the table is empty, so the next send outward opens a new mapping on another port.
// Of the two datagrams then sent in, the one to the old port must be counted as refused and the
// other delivered.
TEST_P(THSimNatMappingTest, RebindingMovesTheOutsidePortAndRefusesTheOldOne)
{
    NatWorld world(GetParam());
    const auto before = world.seenBy(world.peer1);
    world.nat.rebind();
    EXPECT_EQ(world.nat.mappingCount(), 0u);
    const auto after = world.seenBy(world.peer1);
    EXPECT_EQ(after.address, kOutside);
    EXPECT_NE(after.port, before.port);

    world.peer1.send(before, "to the old port");
    world.peer1.send(after, "to the new port");
    world.sim.runUntilIdle();
    EXPECT_EQ(world.inside.receivedTexts(), std::vector<std::string> { "to the new port" });
    EXPECT_EQ(world.sim.network().stats().refusedByNat, 1u);
}

// With a 30 s timeout, sends at 0 s and 20 s are followed by a look at 40 s. That is 40 s after
// the first send but only 20 s after the second, so the mapping survives only if sending refreshed
// it.
TEST_P(THSimNatMappingTest, IdleMappingsExpire)
{
    const NatKind& kind = GetParam();
    // Built by hand because NatWorld offers no way to change the timeout.
    THSimulator sim(1);
    THSimNatConfig config = natConfig(kind.mapping, kind.filtering);
    config.mappingTimeoutMillis = 30'000;
    THSimNat& nat = sim.addNat(config);
    THSimUdpProbe inside(sim, "inside", kInside, 5000, &nat);
    THSimUdpProbe peer(sim, "peer", kPeer1, 7000);

    inside.send(peer.endpoint(), "keepalive");
    sim.runFor(20'000);
    inside.send(peer.endpoint(), "keepalive"); // refreshes the mapping
    sim.runFor(20'000);
    ASSERT_EQ(peer.received().size(), 2u);
    const auto mapped = peer.received().back().from;
    EXPECT_EQ(peer.received().front().from, mapped);
    peer.send(mapped, "in time");
    // Longer than the timeout even if the inbound "in time" datagram had refreshed the mapping: 40
    // s of silence against 30 s.
    sim.runFor(40'000);
    peer.send(mapped, "too late");
    sim.runUntilIdle();
    EXPECT_EQ(inside.receivedTexts(), std::vector<std::string> { "in time" });
}

INSTANTIATE_TEST_SUITE_P(Kinds, THSimNatMappingTest,
    ::testing::Values(kFullCone, kAddressRestricted, kPortRestricted, kSymmetric),
    [](const auto& info) { return info.param.name; });

// Who knocks at the NAT, ordered from the endpoint the inside node already sent to, through ever
// less familiar ones, to a sender facing a NAT with no mapping at all.
enum class Sender
{
    MappedEndpoint, // the endpoint the inside socket sent to
    MappedAddressOtherPort,
    Stranger,
    StrangerWithoutAnyMapping, // nothing was ever sent out
};

struct InboundCase
{
    const char* name;
    NatKind kind;
    Sender sender;
    bool delivered;
};

// Names the case in gtest's failure output instead of dumping bytes.
void PrintTo(const InboundCase& c, std::ostream* os)
{
    *os << c.name;
}

class THSimNatInboundTest : public ::testing::TestWithParam<InboundCase>
{
};

// Opens a mapping toward peer1 unless the case forbids it, then sends a single datagram in. It
// must either arrive or be counted as refused, so the two checks at the end are opposites.
TEST_P(THSimNatInboundTest, FilteringDecidesWhoMayComeIn)
{
    const InboundCase& c = GetParam();
    NatWorld world(c.kind);
    // The first port the NAT would hand out.
    THIPv4Endpoint target { kOutside, THSimNatConfig {}.firstPort };
    if (c.sender != Sender::StrangerWithoutAnyMapping) {
        // Uses the real mapped endpoint, which replaces the guess above. The unmapped case keeps
        // the guess, so nothing is ever sent outward there.
        target = world.seenBy(world.peer1);
    }
    auto otherPort = world.peer1.node().network().createUdpSocket();
    std::string error;
    // A second socket on peer1's host, sharing its address but not its port 7000. It is bound in
    // each case, though only MappedAddressOtherPort sends from it.
    ASSERT_TRUE(otherPort->bind({ kPeer1, 7001 }, error)) << error;

    switch (c.sender) {
    case Sender::MappedEndpoint:
        world.peer1.send(target, "knock");
        break;
    case Sender::MappedAddressOtherPort:
        otherPort->sendTo(thBytes("knock"), target);
        break;
    case Sender::Stranger:
    case Sender::StrangerWithoutAnyMapping:
        world.stranger.send(target, "knock");
        break;
    }
    world.sim.runUntilIdle();
    // No peer has sent inward before the knock, so a count of one can only be the knock itself.
    EXPECT_EQ(world.inside.received().size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(world.sim.network().stats().refusedByNat, c.delivered ? 0u : 1u);
}

// The Stranger rows tell full cone from address-restricted, and the OtherPort rows tell
// address-restricted from port-restricted. Full cone still refuses the unmapped knock: its
// openness applies to existing mappings only.
INSTANTIATE_TEST_SUITE_P(Cases, THSimNatInboundTest,
    ::testing::Values(InboundCase { "fullConeMapped", kFullCone, Sender::MappedEndpoint, true },
        InboundCase { "fullConeOtherPort", kFullCone, Sender::MappedAddressOtherPort, true },
        InboundCase { "fullConeStranger", kFullCone, Sender::Stranger, true },
        InboundCase { "fullConeUnmapped", kFullCone, Sender::StrangerWithoutAnyMapping, false },
        InboundCase { "addressMapped", kAddressRestricted, Sender::MappedEndpoint, true },
        InboundCase { "addressOtherPort", kAddressRestricted, Sender::MappedAddressOtherPort, true },
        InboundCase { "addressStranger", kAddressRestricted, Sender::Stranger, false },
        InboundCase { "portMapped", kPortRestricted, Sender::MappedEndpoint, true },
        InboundCase { "portOtherPort", kPortRestricted, Sender::MappedAddressOtherPort, false },
        InboundCase { "portStranger", kPortRestricted, Sender::Stranger, false },
        InboundCase { "symmetricMapped", kSymmetric, Sender::MappedEndpoint, true },
        InboundCase { "symmetricOtherPort", kSymmetric, Sender::MappedAddressOtherPort, false },
        InboundCase { "symmetricStranger", kSymmetric, Sender::Stranger, false },
        InboundCase { "symmetricUnmapped", kSymmetric, Sender::StrangerWithoutAnyMapping, false }),
    [](const auto& info) { return info.param.name; });

// Uses the strictest kind here, symmetric with port filtering, to show that it plays no part
// between neighbours. The receiver sees the private endpoint of the sender and the NAT holds no
// mapping afterwards. Both can use port 5000 since they are separate hosts.
TEST(THSimNatTest, NeighboursBehindOneNatTalkDirectly)
{
    THSimulator sim(1);
    THSimNat& nat = sim.addNat(natConfig(THSimNatMapping::Symmetric, THSimNatFiltering::PortRestricted));
    THSimUdpProbe a(sim, "a", kInside, 5000, &nat);
    THSimUdpProbe b(sim, "b", kInside2, 5000, &nat);
    a.send(b.endpoint(), "lan");
    sim.runUntilIdle();
    ASSERT_EQ(b.receivedTexts(), std::vector<std::string> { "lan" });
    EXPECT_EQ(b.received()[0].from, a.endpoint());
    EXPECT_EQ(nat.mappingCount(), 0u);
}

// One NAT kind, used on both sides, and whether two nodes behind such NATs should reach each
// other.
struct PunchCase
{
    const char* name;
    NatKind kind;
    bool connects;
};

// Names the case in gtest's failure output instead of dumping bytes.
void PrintTo(const PunchCase& c, std::ostream* os)
{
    *os << c.name;
}

class THSimHolePunchTest : public ::testing::TestWithParam<PunchCase>
{
};

// Two nodes with the same private address behind two NATs learn each other's
// outside endpoint from a public rendezvous and punch through: the classic
// path the transport takes, so it must work exactly where real NATs let it.
TEST_P(THSimHolePunchTest, PunchesThroughWhereTheNatAllows)
{
    const PunchCase& c = GetParam();
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        THSimLinkConditions jittery;
        // Jitter draws on the seeded randomness, so arrival order can differ from one seed to the
        // next.
        jittery.jitterMillis = 15;
        sim.network().setDefaultLinkConditions(jittery);
        THSimNat& natA = sim.addNat(natConfig(c.kind.mapping, c.kind.filtering, kOutside));
        THSimNat& natB = sim.addNat(natConfig(c.kind.mapping, c.kind.filtering, kOutside2));
        THSimUdpProbe a(sim, "a", kInside, 5000, &natA);
        THSimUdpProbe b(sim, "b", kInside, 5000, &natB);
        THSimUdpProbe rendezvous(sim, "rendezvous", kPeer1, 7000);

        a.send(rendezvous.endpoint(), "a");
        b.send(rendezvous.endpoint(), "b");
        sim.runUntilIdle();
        // Fatal, but it leaves only this seed's lambda. Both outside endpoints are needed for the
        // rest.
        ASSERT_EQ(rendezvous.received().size(), 2u);
        const auto outsideOf = [&](const char* who) {
            for (const auto& r : rendezvous.received()) {
                // Matched by text and not by position, because jitter may let b's datagram arrive
                // before a's.
                if (thString(r.bytes) == who) {
                    return r.from;
                }
            }
            return THIPv4Endpoint {};
        };
        const auto aOut = outsideOf("a");
        const auto bOut = outsideOf("b");

        // An early punch may meet a filter that does not yet know its sender. Each side's own
        // punch is what opens its filter to the other, so later rounds can pass where the first
        // did not.
        for (int round = 0; round < 3; ++round) {
            a.send(bOut, "punch");
            b.send(aOut, "punch");
            sim.runUntilIdle();
        }
        // Forgets the punches that got through, so the counts below cover the hello messages
        // alone.
        a.clear();
        b.clear();
        a.send(bOut, "hello b");
        b.send(aOut, "hello a");
        sim.runUntilIdle();
        // With symmetric NATs both stay at zero: bOut is b's mapping toward the rendezvous and
        // admits only the rendezvous, while a's datagram to bOut leaves from a port other than
        // aOut.
        EXPECT_EQ(b.receivedTexts().size(), c.connects ? 1u : 0u);
        EXPECT_EQ(a.receivedTexts().size(), c.connects ? 1u : 0u);
        // The emptiness test keeps the index valid when the non-fatal check above has failed.
        if (c.connects && !b.received().empty()) {
            // Holds because an endpoint-independent NAT uses the mapping made for the rendezvous
            // toward b as well.
            EXPECT_EQ(b.received()[0].from, aOut);
        }
    });
}

// The three kinds that connect share endpoint-independent mapping; only the per-destination ports
// of the symmetric kind defeat the punch.
INSTANTIATE_TEST_SUITE_P(Cases, THSimHolePunchTest,
    ::testing::Values(PunchCase { "fullCone", kFullCone, true },
        PunchCase { "addressRestricted", kAddressRestricted, true },
        PunchCase { "portRestricted", kPortRestricted, true }, PunchCase { "symmetric", kSymmetric, false }),
    [](const auto& info) { return info.param.name; });

} // namespace
