// Opens cost a private-key operation before anything about their sender is
// known. These scenarios flood a node with opens and repeat real ones: the
// work stays within the open budget, a repeat is answered without any key
// work (only to where it came from, only while its line lives), an honest
// client on another address still gets its line, and nothing that fails
// authentication leaves an identity behind.

#include "THSwitchSimNode.h"
#include "sim/THSimSeeds.h"
#include "sim/THSimUdpProbe.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressC = thSimIPv4("10.0.0.3");
const std::uint32_t kAddressFlood = thSimIPv4("10.0.0.9");

// Datagrams one node sends, kept by destination.
struct SentDatagrams
{
    SentDatagrams(THSimulator& sim, std::uint32_t from)
        : sim(sim)
    {
        hook = sim.network().addObserver([this, from](const THSimDatagramEvent& event) {
            if (event.fate == THSimDatagramFate::Sent && event.from.address == from) {
                sent.push_back({ event.to, THBytes(event.bytes.begin(), event.bytes.end()) });
            }
        });
    }
    ~SentDatagrams() { sim.network().removeObserver(hook); }

    std::vector<THBytes> opensTo(std::uint32_t address) const
    {
        std::vector<THBytes> opens;
        for (const auto& [to, bytes] : sent) {
            if (to.address == address && isOpenDatagram(bytes)) {
                opens.push_back(bytes);
            }
        }
        return opens;
    }

    THSimulator& sim;
    THSimNetwork::HookId hook;
    std::vector<std::pair<THIPv4Endpoint, THBytes>> sent;
};

// `from` opens a line to `to` (known with its keys and address).
bool connect(THSimulator& sim, THSwitchSimNode& from, THSwitchSimNode& to, std::int64_t withinMillis)
{
    auto peer = from.learn(to);
    bool done = false;
    bool up = false;
    from.sw().openLine(peer, [&](const std::shared_ptr<THIdentity>& identity) {
        done = true;
        up = identity != nullptr;
    });
    sim.runUntil([&] { return done; }, withinMillis);
    return up;
}

// An open-shaped datagram of random bytes: it passes every check before the
// key work and fails in it.
THBytes forgedOpen(THSimulator& sim, std::uint8_t csid, std::size_t bodyBytes)
{
    THBytes datagram { 0, 1, csid };
    for (std::size_t i = 1; i < bodyBytes; ++i) {
        datagram.push_back(static_cast<std::uint8_t>(sim.random().next() & 0xff));
    }
    return datagram;
}

class THOpenFloodSim : public THSimSeedTest
{
};

} // namespace

TEST_P(THOpenFloodSim, RepeatedOpenIsAnsweredFromMemoryOnlyToItsSource)
{
    THSimulator sim(seed());
    THSwitchSimNode a(sim, "A", "a", kAddressA);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    SentDatagrams fromA(sim, kAddressA);
    SentDatagrams fromB(sim, kAddressB);
    ASSERT_TRUE(connect(sim, a, b, 5000));
    sim.runFor(4000);
    auto aAtB = b.peer(a);
    auto bAtA = a.peer(b);
    auto lineAtB = aAtB->currentLine();
    ASSERT_TRUE(lineAtB && lineAtB->isOpen());
    auto opensOfA = fromA.opensTo(kAddressB);
    auto answersOfB = fromB.opensTo(kAddressA);
    ASSERT_FALSE(opensOfA.empty());
    ASSERT_FALSE(answersOfB.empty());
    const THBytes openOfA = opensOfA.front();
    const THBytes answerOfB = answersOfB.front();
    const auto pathBefore = aAtB->activePath()->information();
    const std::uint64_t processedAtB = b.sw().openCounts().processed;
    const std::uint64_t processedAtA = a.sw().openCounts().processed;

    // From A's own address: the answer B sent then, byte for byte, and no
    // key work.
    fromA.sent.clear();
    fromB.sent.clear();
    a.transport->send(openOfA, b.endpoint());
    sim.runFor(500);
    EXPECT_EQ(b.sw().openCounts().processed, processedAtB);
    EXPECT_EQ(b.sw().openCounts().repeatsAnswered, 1u);
    ASSERT_EQ(fromB.opensTo(kAddressA).size(), 1u);
    EXPECT_EQ(fromB.opensTo(kAddressA).front(), answerOfB);
    // A drops the repeated answer (it answered our open; answering it would
    // start an exchange of repeats).
    EXPECT_EQ(a.sw().openCounts().processed, processedAtA);
    EXPECT_EQ(a.sw().openCounts().repeatsDropped, 1u);
    EXPECT_EQ(fromA.opensTo(kAddressB).size(), 1u);

    // The same bytes from elsewhere: nothing sent there, no path moved, no
    // key work.
    THSimUdpProbe probe(sim, "probe", kAddressFlood);
    fromB.sent.clear();
    probe.socket().sendTo(openOfA, b.endpoint());
    sim.runFor(500);
    EXPECT_TRUE(probe.received().empty());
    EXPECT_TRUE(fromB.opensTo(kAddressFlood).empty());
    EXPECT_EQ(aAtB->activePath()->information(), pathBefore);
    EXPECT_EQ(b.sw().openCounts().processed, processedAtB);
    EXPECT_EQ(b.sw().openCounts().repeatsDropped, 1u);
    EXPECT_EQ(aAtB->currentLine(), lineAtB);

    // Many repeats from A's address draw a few answers, not one each.
    fromB.sent.clear();
    for (int i = 0; i < 50; ++i) {
        a.transport->send(openOfA, b.endpoint());
    }
    sim.runFor(500);
    EXPECT_LE(fromB.opensTo(kAddressA).size(), THOpenMemory::kAnswersPerWindow);
    EXPECT_EQ(b.sw().openCounts().processed, processedAtB);

    // Once the line is gone the memory is too: the open is judged afresh.
    lineAtB->close();
    EXPECT_EQ(b.sw().openMemory().size(), 0u);
    a.transport->send(openOfA, b.endpoint());
    sim.runFor(500);
    EXPECT_EQ(b.sw().openCounts().processed, processedAtB + 1);
    (void)bAtA;
}

namespace {

struct FloodCase
{
    const char* name;
    THOpenLimits limits;
    // Flooding addresses (10.0.1.1 on) and forged opens each sends per 10 ms.
    int sources;
    int opensPerStep;
    // Whether an honest client on another address must get its line.
    bool clientGetsThrough;
};

class THOpenFloodBudgetSim : public ::testing::TestWithParam<std::tuple<FloodCase, std::uint64_t>>
{
};

} // namespace

TEST_P(THOpenFloodBudgetSim, FloodCostsBoundedWork)
{
    const FloodCase& c = std::get<0>(GetParam());
    THSimulator sim(std::get<1>(GetParam()));
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    b.sw().setOpenLimits(c.limits);
    std::vector<std::unique_ptr<THSimUdpProbe>> flooders;
    for (int i = 0; i < c.sources; ++i) {
        flooders.push_back(std::make_unique<THSimUdpProbe>(
            sim, "flood" + std::to_string(i), thSimIPv4("10.0.1.1") + static_cast<std::uint32_t>(i)));
    }
    const std::size_t identitiesBefore = b.context->identities().size();
    constexpr std::int64_t kFloodMillis = 4000;
    constexpr std::int64_t kStepMillis = 10;
    std::uint64_t sent = 0;
    for (std::int64_t t = 0; t < kFloodMillis; t += kStepMillis) {
        sim.scheduleAfter(t, [&] {
            for (auto& flooder : flooders) {
                for (int k = 0; k < c.opensPerStep; ++k) {
                    // Both sets, so neither's path escapes the budget.
                    THBytes open = (sent % 2) ? forgedOpen(sim, 0x2a, THCipherSet2a::openOverhead + 40)
                                              : forgedOpen(sim, 0x3a, THCipherSet3a::openOverhead + 40);
                    flooder->socket().sendTo(open, b.endpoint());
                    ++sent;
                }
            }
        });
    }
    // The honest client starts once the flood is under way.
    sim.runFor(1000);
    THSwitchSimNode client(sim, "A", "a", kAddressC);
    const std::int64_t started = sim.elapsedMillis();
    bool up = connect(sim, client, b, 2000);
    if (c.clientGetsThrough) {
        EXPECT_TRUE(up);
        EXPECT_LE(sim.elapsedMillis() - started, 2000);
    }
    sim.runUntil(kFloodMillis + 5000 + THSimulator::kStartMonotonicMillis);

    // The work done: at most every budget's burst plus its rate over the
    // flood (the client's one open included).
    const auto& counts = b.sw().openBudget().counts();
    const double seconds = double(kFloodMillis) / 1000.0;
    const double perSourceBound
        = double(c.sources) * (double(c.limits.perSourceBurst) + double(c.limits.perSourcePerSecond) * seconds) + 2;
    const double totalBound = double(c.limits.totalBurst) + double(c.limits.totalPerSecond) * seconds + 2;
    EXPECT_LE(double(b.sw().openCounts().processed), std::min(perSourceBound, totalBound));
    EXPECT_EQ(counts.admitted, b.sw().openCounts().processed);
    // Most of what arrived was dropped unprocessed (the network itself
    // loses some of a flood this size).
    EXPECT_GT(counts.overSourceBudget + counts.overTotalBudget, 4 * counts.admitted);
    EXPECT_LE(counts.overSourceBudget + counts.overTotalBudget + counts.admitted, sent);
    // Nothing unauthenticated left an identity (the client may have one).
    EXPECT_LE(b.context->identities().size(), identitiesBefore + 1);
    // A summary now and then, not a line per dropped open.
    std::size_t summaries = b.log().count("opens over budget");
    EXPECT_GE(summaries, 1u);
    EXPECT_LE(summaries, std::size_t(kFloodMillis / THSwitch::kOpenSummaryMillis + 2));
    // Each window's lines and its summary.
    EXPECT_LE(b.log().count("Unable to decrypt remote ecc key"), 3 * (CLCLogBudget::kDefaultLinesPerWindow + 1));
}

INSTANTIATE_TEST_SUITE_P(Table, THOpenFloodBudgetSim,
    ::testing::Combine(::testing::Values(
                           // One address at far beyond its budget: the client on another
                           // address is not held up.
                           FloodCase { "oneSource", { 20, 40, 1000, 1000, 4096 }, 1, 5, true },
                           // Many addresses, each within its own budget, over the total.
                           FloodCase { "manySources", { 50, 50, 30, 30, 4096 }, 16, 1, false },
                           // More addresses than the table tracks: still bounded.
                           FloodCase { "moreSourcesThanTracked", { 5, 5, 40, 40, 8 }, 24, 1, false }),
        ::testing::ValuesIn(simSeeds())),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + simSeedName({ std::get<1>(info.param), 0 });
    });

namespace {

struct UnauthenticatedCase
{
    const char* name;
    // Turns a real open of A's (to B) into what is sent.
    THBytes (*make)(THSimulator& sim, const THBytes& realOpen);
};

THBytes flipAt(const THBytes& bytes, std::size_t offset)
{
    THBytes copy = bytes;
    copy[std::min(offset, copy.size() - 1)] ^= 0x01;
    return copy;
}

class THOpenUnauthenticatedSim : public ::testing::TestWithParam<std::tuple<UnauthenticatedCase, std::uint64_t>>
{
};

} // namespace

TEST_P(THOpenUnauthenticatedSim, RegistryDoesNotGrow)
{
    const UnauthenticatedCase& c = std::get<0>(GetParam());
    THSimulator sim(std::get<1>(GetParam()));
    // A makes a real open for B; B never sees it unaltered.
    THSwitchSimNode a(sim, "A", "a", kAddressA);
    THSwitchSimNode b(sim, "B", "b", kAddressB);
    auto bAtA = a.learn(b);
    auto line = std::make_shared<THLine>(*a.context);
    line->setToIdentity(bAtA);
    auto open = a.sw().generateOpen(*line);
    ASSERT_TRUE(open);
    auto realOpen = open->encode(a.context->defaultLogger());
    ASSERT_TRUE(realOpen);

    const std::size_t before = b.context->identities().size();
    THSimUdpProbe probe(sim, "probe", kAddressFlood);
    for (int i = 0; i < 5; ++i) {
        probe.socket().sendTo(c.make(sim, *realOpen), b.endpoint());
    }
    sim.runFor(3000);
    EXPECT_EQ(b.context->identities().size(), before);
    EXPECT_FALSE(b.context->identities().find(a.local->hashname()));
    EXPECT_TRUE(b.sw().openLines().empty());
    EXPECT_EQ(b.sw().openMemory().size(), 0u);
    EXPECT_TRUE(probe.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, THOpenUnauthenticatedSim,
    ::testing::Combine(::testing::Values(
                           UnauthenticatedCase { "random2a",
                               [](THSimulator& sim, const THBytes&) {
                                   return forgedOpen(sim, 0x2a, THCipherSet2a::openOverhead + 200);
                               } },
                           UnauthenticatedCase { "random3a",
                               [](THSimulator& sim, const THBytes&) {
                                   return forgedOpen(sim, 0x3a, THCipherSet3a::openOverhead + 200);
                               } },
                           // The sealed key (the inner packet no longer opens).
                           UnauthenticatedCase {
                               "sealedKey", [](THSimulator&, const THBytes& open) { return flipAt(open, 3 + 10); } },
                           // The encrypted signature.
                           UnauthenticatedCase { "signature",
                               [](THSimulator&, const THBytes& open) { return flipAt(open, 3 + 256 + 10); } },
                           // The inner packet.
                           UnauthenticatedCase { "inner",
                               [](THSimulator&, const THBytes& open) { return flipAt(open, open.size() - 40); } },
                           // A line packet naming no line.
                           UnauthenticatedCase { "linePacket",
                               [](THSimulator& sim, const THBytes&) {
                                   THBytes bytes { 0, 0 };
                                   for (int i = 0; i < 80; ++i) {
                                       bytes.push_back(static_cast<std::uint8_t>(sim.random().next() & 0xff));
                                   }
                                   return bytes;
                               } }),
        ::testing::ValuesIn(simSeeds())),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + simSeedName({ std::get<1>(info.param), 0 });
    });

INSTANTIATE_TEST_SUITE_P(Seeds, THOpenFloodSim, ::testing::ValuesIn(simSeeds()), simSeedName);
