/*
 * Checks the simulated UDP network: who may bind where, when a datagram arrives, what drops or
 * changes it, and how often a link loses, doubles or delays it. Tests send through sockets or
 * probes, and delivery happens only while the simulator is run, so delivery checks come after
 * runUntilIdle. Time is virtual, which lets arrival times be compared exactly. Random choices
 * follow from the simulator's seed, so the statistical tests repeat over several seeds and compare
 * rates within a tolerance. Nodes and probes are declared after their simulator and are therefore
 * destroyed before it.
 */
#include "sim/THSimSeeds.h"
#include "sim/THSimUdpProbe.h"
#include "sim/THSimulator.h"

#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressA2 = thSimIPv4("10.0.0.11");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressC = thSimIPv4("10.0.0.3");

struct BindCase
{
    const char* name;
    const char* address;
    std::uint16_t port;
    // The text only has to occur somewhere in the reported error, so a message may carry more
    // detail than the case lists.
    const char* error; // nullptr: binds
};

// Names the case in gtest's failure output instead of dumping bytes.
void PrintTo(const BindCase& c, std::ostream* os)
{
    *os << c.name;
}

class THSimBindTest : public ::testing::TestWithParam<BindCase>
{
};

TEST_P(THSimBindTest, BindsOrExplainsWhyNot)
{
    const BindCase& c = GetParam();
    THSimulator sim(1);
    // Built from a runtime because this node needs two addresses; the other tests use makeNode
    // with a single one.
    auto node = std::make_unique<THNodeContext>(sim.makeRuntime("a", { kAddressA, kAddressA2 }));
    auto taken = node->network().createUdpSocket();
    std::string error;
    // This socket has to stay open for the whole test, since closing it would free the endpoint
    // the cases collide with.
    ASSERT_TRUE(taken->bind({ kAddressA, 5000 }, error)) << error;

    auto socket = node->network().createUdpSocket();
    const bool bound = socket->bind({ thSimIPv4(c.address), c.port }, error);
    EXPECT_EQ(bound, c.error == nullptr) << error;
    if (c.error) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    } else if (c.port != 0) {
        EXPECT_EQ(socket->localEndpoint().port, c.port);
    } else {
        // Port 0 asks the network to choose, so only the lower bound of the ephemeral range can be
        // checked, not an exact number.
        EXPECT_GE(socket->localEndpoint().port, THSimNetwork::kFirstEphemeralPort);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, THSimBindTest,
    ::testing::Values(BindCase { "sameEndpoint", "10.0.0.1", 5000, "address already in use" },
        BindCase { "anyAddressSamePort", "0.0.0.0", 5000, "address already in use" },
        BindCase { "otherOwnAddress", "10.0.0.11", 5000, nullptr }, BindCase { "otherPort", "10.0.0.1", 5001, nullptr },
        BindCase { "ephemeral", "10.0.0.1", 0, nullptr }, BindCase { "ephemeralAnyAddress", "0.0.0.0", 0, nullptr },
        BindCase { "foreignAddress", "10.0.0.2", 6000, "cannot assign requested address 10.0.0.2" }),
    [](const auto& info) { return info.param.name; });

TEST(THSimNetworkTest, SocketLifecycleAndEphemeralPorts)
{
    THSimulator sim(1);
    auto node = sim.makeNode("a", kAddressA);
    auto& net = node->network();
    std::string error;
    auto first = net.createUdpSocket();
    auto second = net.createUdpSocket();
    ASSERT_TRUE(first->bind({ kAddressA, 0 }, error));
    // Address 0 means all addresses of the node, and port 0 again asks for an ephemeral port. As
    // this binding overlaps the first one, the two chosen ports must differ.
    ASSERT_TRUE(second->bind({ 0, 0 }, error));
    EXPECT_NE(first->localEndpoint().port, second->localEndpoint().port);
    EXPECT_EQ(second->localEndpoint().address, 0u); // bound to all, as the kernel reports it
    // A socket binds once. Port 7000 is free here, so the refusal comes from the state of the
    // socket and not from a collision.
    EXPECT_FALSE(first->bind({ kAddressA, 7000 }, error));
    EXPECT_NE(error.find("already bound"), std::string::npos);

    const auto port = first->localEndpoint().port;
    first->close();
    // A closed socket refuses to send; it does not fall back to the automatic binding an unbound
    // socket gets below.
    EXPECT_FALSE(first->sendTo(thBytes("x"), { kAddressB, 1 }));
    auto reuse = net.createUdpSocket();
    // Closing releases the endpoint at once, so another socket can take the very same port without
    // any time passing.
    EXPECT_TRUE(reuse->bind({ kAddressA, port }, error)) << error;

    // Sending from an unbound socket binds it to an ephemeral port first.
    auto unbound = net.createUdpSocket();
    // No node owns kAddressB in this test, yet the call succeeds: true means the datagram was
    // accepted for sending, not that somebody received it.
    EXPECT_TRUE(unbound->sendTo(thBytes("x"), { kAddressB, 1 }));
    EXPECT_GE(unbound->localEndpoint().port, THSimNetwork::kFirstEphemeralPort);

    // One byte over the limit is refused at the call, and so is destination port 0, which is no
    // valid target.
    EXPECT_FALSE(unbound->sendTo(THBytes(THSimNetwork::kMaxDatagramBytes + 1), { kAddressB, 1 }));
    EXPECT_FALSE(unbound->sendTo(thBytes("x"), { kAddressB, 0 }));
}

TEST(THSimNetworkTest, InterfacesListTheNodesAddresses)
{
    THSimulator sim(1);
    auto node = std::make_unique<THNodeContext>(sim.makeRuntime("a", { kAddressA, kAddressA2 }));
    const auto interfaces = node->network().interfaces();
    // Interfaces come in the order the addresses were given to makeRuntime, numbered from sim0.
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].name, "sim0");
    EXPECT_EQ(interfaces[0].address, kAddressA);
    EXPECT_EQ(interfaces[1].name, "sim1");
    EXPECT_EQ(interfaces[1].address, kAddressA2);
    for (const auto& i : interfaces) {
        EXPECT_TRUE(i.up && i.running && !i.loopback);
    }
}

TEST(THSimNetworkTest, DeliversAfterTheLinkDelayAndDropsWhatNobodyReceives)
{
    THSimulator sim(1);
    THSimUdpProbe a(sim, "a", kAddressA, 4000);
    THSimUdpProbe b(sim, "b", kAddressB, 4000);
    std::vector<std::tuple<THSimDatagramFate, THSimDropReason, std::int64_t>> seen;
    // Registered before the first send, because the expected list below starts with the Sent
    // events.
    sim.network().addObserver([&](const THSimDatagramEvent& e) { seen.emplace_back(e.fate, e.reason, e.atMillis); });
    const auto t0 = sim.nowMillis();

    ASSERT_TRUE(a.send(b.endpoint(), "hello"));
    // Sending to a port without a socket or to an address without a node still succeeds. The loss
    // shows only later, as an Unreachable event.
    ASSERT_TRUE(a.send({ kAddressB, 4001 }, "nobody home"));
    ASSERT_TRUE(a.send({ kAddressC, 4000 }, "no such host"));
    sim.runUntilIdle();
    ASSERT_EQ(b.receivedTexts(), std::vector<std::string> { "hello" });
    EXPECT_EQ(b.received()[0].from, a.endpoint());
    EXPECT_EQ(b.received()[0].atMillis, t0 + sim.network().defaultLinkConditions().delayMillis);

    // Closed before the send, so the datagram finds no receiver when it arrives. The probe object
    // stays alive and keeps what it received earlier.
    b.socket().close();
    ASSERT_TRUE(a.send(b.endpoint(), "closed"));
    sim.runUntilIdle();
    EXPECT_EQ(b.received().size(), 1u);

    using F = THSimDatagramFate;
    using R = THSimDropReason;
    const auto delay = sim.network().defaultLinkConditions().delayMillis;
    // The three datagrams sent at t0 meet their fate one delay later, in sending order. The clock
    // then stands at t0 + delay, where the fourth is sent, so its drop falls at t0 + 2 * delay.
    // Unreachable is thus decided on arrival and not when sending.
    const decltype(seen) expected = { { F::Sent, R::None, t0 }, { F::Sent, R::None, t0 }, { F::Sent, R::None, t0 },
        { F::Delivered, R::None, t0 + delay }, { F::Dropped, R::Unreachable, t0 + delay },
        { F::Dropped, R::Unreachable, t0 + delay }, { F::Sent, R::None, t0 + delay },
        { F::Dropped, R::Unreachable, t0 + 2 * delay } };
    EXPECT_EQ(seen, expected);
    // The counters must balance: 4 sent = 1 delivered + 3 unreachable.
    EXPECT_EQ(sim.network().stats().sent, 4u);
    EXPECT_EQ(sim.network().stats().delivered, 1u);
    EXPECT_EQ(sim.network().stats().unreachable, 3u);
}

TEST(THSimNetworkTest, FiltersDropOrRewriteAndPerPairConditionsOverrideTheDefault)
{
    THSimulator sim(1);
    THSimUdpProbe a(sim, "a", kAddressA, 4000);
    THSimUdpProbe b(sim, "b", kAddressB, 4000);
    THSimUdpProbe c(sim, "c", kAddressC, 4000);

    // A filter gets the payload by reference and may change it in place. Keep then lets the
    // changed bytes travel on to the receiver.
    const auto rewrite = sim.network().addFilter([](const THIPv4Endpoint&, const THIPv4Endpoint& to, THBytes& bytes) {
        if (to.address == kAddressB) {
            bytes = thBytes("rewritten");
        }
        return THSimFilterVerdict::Keep;
    });
    const auto dropToC = sim.network().addFilter([](const THIPv4Endpoint&, const THIPv4Endpoint& to, THBytes&) {
        return to.address == kAddressC ? THSimFilterVerdict::Drop : THSimFilterVerdict::Keep;
    });
    a.send(b.endpoint(), "original");
    a.send(c.endpoint(), "blocked");
    sim.runUntilIdle();
    EXPECT_EQ(b.receivedTexts(), std::vector<std::string> { "rewritten" });
    EXPECT_TRUE(c.received().empty());
    // Only the dropped datagram counts as filtered; the rewritten one does not, although a filter
    // touched it.
    EXPECT_EQ(sim.network().stats().filtered, 1u);

    // Both filters have to go before the next part, or nothing would reach C and B's payload would
    // still be replaced.
    sim.network().removeFilter(rewrite);
    sim.network().removeFilter(dropToC);
    THSimLinkConditions slowAndLossy;
    slowAndLossy.delayMillis = 250;
    // Conditions belong to one direction of a pair. A to C becomes slow, C to A is cut below, and
    // B to A keeps the default.
    sim.network().setLinkConditions(kAddressA, kAddressC, slowAndLossy);
    THSimLinkConditions cut;
    // A loss of 1.0 drops every datagram, so the outcome does not depend on the seed.
    cut.loss = 1.0;
    sim.network().setLinkConditions(kAddressC, kAddressA, cut);

    const auto t0 = sim.nowMillis();
    a.send(c.endpoint(), "slow");
    c.send(a.endpoint(), "cut");
    b.send(a.endpoint(), "default");
    sim.runUntilIdle();
    ASSERT_EQ(c.receivedTexts(), std::vector<std::string> { "slow" });
    EXPECT_EQ(c.received()[0].atMillis, t0 + 250);
    EXPECT_EQ(a.receivedTexts(), std::vector<std::string> { "default" });

    // Clearing removes the override, so this direction falls back to the default conditions, and
    // the datagram gets through again.
    sim.network().clearLinkConditions(kAddressC, kAddressA);
    c.send(a.endpoint(), "restored");
    sim.runUntilIdle();
    EXPECT_EQ(a.receivedTexts().back(), "restored");
}

// Three nodes chatter over a jittery, lossy network; the trace is everything
// that was delivered, when, from where and with what.
std::vector<std::string> chatterTrace(std::uint64_t seed)
{
    THSimulator sim(seed);
    THSimLinkConditions conditions;
    conditions.delayMillis = 5;
    conditions.jitterMillis = 20;
    conditions.loss = 0.1;
    conditions.duplicate = 0.05;
    conditions.reorder = 0.05;
    // Set before any traffic, so that all datagrams of the run travel under the same conditions.
    sim.network().setDefaultLinkConditions(conditions);
    std::vector<std::string> trace;
    sim.network().addObserver([&](const THSimDatagramEvent& e) {
        if (e.fate == THSimDatagramFate::Delivered) {
            trace.push_back(std::to_string(e.atMillis) + " " + thEndpointString(e.from) + ">" + thEndpointString(e.to)
                + " " + thString(e.bytes));
        }
    });
    THSimUdpProbe nodes[] = { { sim, "a", kAddressA }, { sim, "b", kAddressB }, { sim, "c", kAddressC } };
    for (int round = 0; round < 100; ++round) {
        for (int from = 0; from < 3; ++from) {
            // Adds 1 or 2 to the sender's index, so a node never sends to itself: from 2 the
            // target is 3 % 3 = 0 or 4 % 3 = 1. The choice is drawn from the simulator's own
            // generator, which keeps the traffic a function of the seed.
            const int to = (from + 1 + static_cast<int>(sim.random().below(2))) % 3;
            nodes[from].send(nodes[to].endpoint(), std::to_string(round));
        }
        // Advances 0 to 3 ms, so some rounds share one instant and datagrams of neighbouring
        // rounds overlap in flight.
        sim.runFor(static_cast<std::int64_t>(sim.random().below(4)));
    }
    // Lets the datagrams still in flight land, or the end of the trace would be missing.
    sim.runUntilIdle();
    return trace;
}

TEST(THSimNetworkTest, TheSeedAloneDecidesTheRun)
{
    forEachSimSeed([](std::uint64_t seed) {
        const auto trace = chatterTrace(seed);
        // Guards against a trivial pass, as two empty traces would be equal too. Of 300 sends
        // about 270 survive the 10% loss, and duplicates bring that to roughly 283.
        EXPECT_GT(trace.size(), 200u);
        EXPECT_EQ(trace, chatterTrace(seed));
        EXPECT_NE(trace, chatterTrace(seed ^ 0x9E3779B97F4A7C15ull));
    });
}

struct RateCase
{
    const char* name;
    THSimLinkConditions conditions;
};

// Names the case in gtest's failure output instead of dumping bytes.
void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.name;
}

class THSimLinkRateTest : public ::testing::TestWithParam<RateCase>
{
};

// Held-back datagrams are the ones some later datagram overtook.
std::size_t countOvertaken(const std::vector<int>& arrivalOrder)
{
    // Walks the arrivals while keeping the highest sequence seen; a smaller number arriving later
    // was overtaken. For 0, 2, 1, 3, 1 the result is 1: the first 1 arrives after 2 and counts,
    // the second is the same datagram and does not.
    std::size_t overtaken = 0;
    // Starts below every real sequence number, so the first arrival is never taken for a late one.
    int highestSeen = -1;
    std::map<int, bool> counted;
    for (int sequence : arrivalOrder) {
        if (sequence < highestSeen && !counted[sequence]) {
            ++overtaken;
            counted[sequence] = true;
        }
        highestSeen = std::max(highestSeen, sequence);
    }
    return overtaken;
}

TEST_P(THSimLinkRateTest, RatesMatchTheConfiguredProbabilities)
{
    const THSimLinkConditions& conditions = GetParam().conditions;
    constexpr int kDatagrams = 4000;
    forEachSimSeed([&](std::uint64_t seed) {
        THSimulator sim(seed);
        sim.network().setDefaultLinkConditions(conditions);
        THSimUdpProbe a(sim, "a", kAddressA, 4000);
        THSimUdpProbe b(sim, "b", kAddressB, 4000);
        std::int64_t minLatency = INT64_MAX;
        std::int64_t maxLatency = 0;
        std::map<int, std::int64_t> sentAt;
        for (int i = 0; i < kDatagrams; ++i) {
            sentAt[i] = sim.nowMillis();
            // The payload is the sequence number itself, which lets the receiving side match each
            // copy to its sending time.
            a.send(b.endpoint(), std::to_string(i));
            // Sending one datagram per millisecond gives a held-back one successors that can
            // overtake it.
            sim.runFor(1);
        }
        sim.runUntilIdle();

        std::vector<int> arrivalOrder;
        std::map<int, int> copies;
        for (const auto& r : b.received()) {
            const int sequence = std::stoi(thString(r.bytes));
            arrivalOrder.push_back(sequence);
            ++copies[sequence];
            minLatency = std::min(minLatency, r.atMillis - sentAt[sequence]);
            maxLatency = std::max(maxLatency, r.atMillis - sentAt[sequence]);
        }
        std::size_t doubled = 0;
        for (const auto& [sequence, n] : copies) {
            // Duplication adds at most one extra copy, so three arrivals of a sequence would be an
            // error.
            ASSERT_LE(n, 2);
            doubled += n == 2;
        }
        // Counts distinct datagrams, not copies; otherwise duplicates would hide losses.
        const double arrived = static_cast<double>(copies.size());
        // Five standard deviations of a binomial proportion: a sound
        // generator misses this about once in a few million runs.
        auto expectRate = [](const char* what, double observed, double p, double n) {
            // For p = 0.1 and n = 4000 the tolerance is 5 * sqrt(0.09 / 4000), about 0.024. For p
            // = 0 only the 1e-9 remains, so a link without loss or duplication must show none at
            // all.
            const double tolerance = 5.0 * std::sqrt(p * (1 - p) / n) + 1e-9;
            EXPECT_NEAR(observed, p, tolerance) << what;
        };
        expectRate("loss", 1.0 - arrived / kDatagrams, conditions.loss, kDatagrams);
        // Measured against the datagrams that arrived, since a lost one cannot show whether it was
        // doubled.
        expectRate("duplicate", static_cast<double>(doubled) / arrived, conditions.duplicate, arrived);
        if (conditions.jitterMillis == 0) {
            // Without jitter only held-back copies arrive out of order; a
            // doubled datagram is late when either of its copies was held.
            const double r = conditions.reorder;
            const double d = conditions.duplicate;
            // With r = 0.05 and d = 0.1 this gives 0.9 * 0.05 + 0.1 * (1 - 0.95 * 0.95) = 0.045 +
            // 0.00975 = 0.05475.
            const double pLate = (1 - d) * r + d * (1 - (1 - r) * (1 - r));
            expectRate("reorder", static_cast<double>(countOvertaken(arrivalOrder)) / arrived, pLate, arrived);
        }
        EXPECT_GE(minLatency, conditions.delayMillis);
        // The extra delay enters the upper bound only where datagrams can be held back, which
        // keeps the bound tight for the other cases.
        const auto held = conditions.reorder > 0 ? conditions.reorderDelayMillis : 0;
        EXPECT_LE(maxLatency, conditions.delayMillis + conditions.jitterMillis + held);
        if (conditions.jitterMillis > 0) {
            EXPECT_GT(maxLatency, minLatency); // the jitter is really drawn
        }
    });
}

THSimLinkConditions link(double loss, double duplicate, double reorder, std::int64_t jitter = 0)
{
    THSimLinkConditions c;
    c.delayMillis = 20;
    c.loss = loss;
    c.duplicate = duplicate;
    c.reorder = reorder;
    c.jitterMillis = jitter;
    return c;
}

// The jittery case alone sets a jitter. It skips the reorder rate, because jitter changes the
// order of datagrams sent 1 ms apart by itself, and checks the latency spread instead.
INSTANTIATE_TEST_SUITE_P(Conditions, THSimLinkRateTest,
    ::testing::Values(RateCase { "perfect", link(0, 0, 0) }, RateCase { "lossy", link(0.1, 0, 0) },
        RateCase { "veryLossy", link(0.5, 0, 0) }, RateCase { "duplicating", link(0, 0.2, 0) },
        RateCase { "reordering", link(0, 0, 0.15) }, RateCase { "everything", link(0.3, 0.1, 0.05) },
        RateCase { "jittery", link(0.05, 0.05, 0, 30) }),
    [](const auto& info) { return info.param.name; });

} // namespace
