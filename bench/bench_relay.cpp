// A peer reached through a seed's relay against the same peer reached
// directly, three real nodes on 127.0.0.1 in one run:
//
//   seed S, and A and B, which both hold a line to S. In the direct case A
//   knows B's address and opens its line straight to it; in the relayed case
//   A knows B by hashname alone, S introduces them and forwards every packet
//   of their line (wrapped in a channel packet on each of its own two lines).
//
//   1. one reliable-channel round trip, relayed vs direct (medians, ratio)
//   2. bulk reliable-channel transfer, relayed vs direct (MB/s, ratio)
//
// Each case is checked to have taken its way: in the relayed one S's
// forwarder counts every packet of the pair, in the direct one S forwards
// nothing. On loopback every address is local and a local path is not
// offered to a peer that is not, so the introduced pair stays on the relay
// for the whole run instead of moving to a direct path.
//
// The relay is rate limited on purpose (a seed must not become a way to
// flood a third party): each relayed pair may push a few hundred packets a
// second through S, both directions and acknowledgements together, with a
// burst of two seconds' worth on top. The round trips are therefore run in
// blocks that stay inside that budget (both cases alike, so the ratio
// compares the same traffic), and the relayed bulk figure is the budget's,
// not the machine's: it is printed next to the rate the budget allows. The
// sender does not know that rate; what S drops over it is resent only when
// the channel's resend timers fire, so a run can fall well short of it.
//
// Runtime: the poll() loop of BenchLoopbackRuntime.h, all three nodes on its
// one thread. Figures are printed, never asserted: only a delivery failure
// (lost, repeated or reordered packets, a case not taking its way) makes the
// exit status fail.

#include "BenchLoopbackNodes.h"
#include "relay/THPeerRelay.h"
#include "relay/THRelay.h"
#include "relay/THRelayForwarding.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace benchloop;

// Round trips run back to back in blocks, with a pause between blocks. A
// round trip is two relayed packets (the answer carries the
// acknowledgement): a block of 110 is 220 packets, well inside the relay's
// burst, and each pause refills more than that, so no round trip waits for
// a dropped packet's resend. Back to back keeps the figure the path's own
// cost (a loop idle between single round trips would add its wake-up
// latency to each); the first few of each block, after the pause, are not
// counted.
constexpr int kRoundTripBlocks = 10;
constexpr int kRoundTripsPerBlock = 100;
constexpr int kBlockWarmup = 10;
constexpr auto kBlockPause = std::chrono::milliseconds(500);
constexpr int kRoundTrips = kRoundTripBlocks * kRoundTripsPerBlock;
constexpr int kDirectBulkPackets = 20000;
// At the relay's rate this takes seconds where the direct case takes a
// fraction of one; more would only lengthen the run.
constexpr int kRelayedBulkPackets = 3000;
// The forwarders' rate budgets hold this many seconds' worth (THRateBudget's
// default burst).
constexpr double kRelayBurstSeconds = 2;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// ---------------------------------------------------------------------------
// The three-node world.

// What S relayed so far, over all its forwarders.
struct RelayTally
{
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
    std::uint64_t seedDatagrams = 0;
};

enum class Way
{
    Direct,
    Relayed,
};

struct World
{
    explicit World(Way way)
        : way(way)
        , s(loop, "S", std::make_unique<KernelRandom>())
        , a(loop, "A", std::make_unique<KernelRandom>())
        , b(loop, "B", std::make_unique<KernelRandom>())
    {
        joinSeed(a);
        joinSeed(b);
        peerB = way == Way::Relayed ? a.byHashname(b) : a.learn(b);
        if (!openLineOnLoop(loop, a, peerB, std::chrono::seconds(10)) || !peerB->currentLine()
            || !peerB->currentLine()->isOpen()) {
            fail(way == Way::Relayed ? "relayed case: no line from A to B" : "direct case: no line from A to B");
        }
        if (way == Way::Relayed && !peerB->relay()) {
            fail("relayed case: A's line to B has no relay");
        }
    }

    void joinSeed(LoopbackNode& node)
    {
        auto seed = node.learn(s);
        seed->setIsSeed(true);
        node.sw().openLine(seed);
        if (!loop.runUntil(
                [&] { return seed->currentLine() && seed->currentLine()->isOpen(); }, std::chrono::seconds(5))) {
            fail("a node got no line to the seed");
        }
    }

    const char* name() const { return way == Way::Relayed ? "relayed" : "direct"; }

    RelayTally tally()
    {
        RelayTally result;
        for (const auto& forwarder : s.sw().relayForwarding().forwarders()) {
            result.forwarded += forwarder->forwardedPackets();
            result.dropped += forwarder->droppedPackets();
        }
        result.seedDatagrams = s.sent.datagrams;
        return result;
    }

    // That the traffic between `before` and now took this case's way: in
    // the relayed case S forwarded at least the `packets` A and B exchanged,
    // in the direct case nothing at all.
    void checkWay(const RelayTally& before, std::uint64_t packets)
    {
        auto now = tally();
        std::uint64_t forwarded = now.forwarded - before.forwarded;
        if (way == Way::Relayed && forwarded < packets) {
            std::fprintf(stderr, "relayed case: S forwarded %llu packets of the pair's %llu\n",
                static_cast<unsigned long long>(forwarded), static_cast<unsigned long long>(packets));
            std::exit(1);
        }
        if (way == Way::Direct && forwarded != 0) {
            std::fprintf(stderr, "direct case: S forwarded %llu packets\n", static_cast<unsigned long long>(forwarded));
            std::exit(1);
        }
    }

    // An outbound reliable channel of `type` to B, open and known to B.
    std::shared_ptr<THReliableChannel> openChannel(
        const std::string& type, std::shared_ptr<THChannelDelegate> channelDelegate)
    {
        auto channel = openChannelOnLoop(loop, a, b, peerB, type, std::move(channelDelegate));
        if (!channel) {
            std::fprintf(stderr, "%s case: channel %s did not open\n", name(), type.c_str());
            std::exit(1);
        }
        return channel;
    }

    Way way;
    PollLoop loop;
    LoopbackNode s;
    LoopbackNode a;
    LoopbackNode b;
    std::shared_ptr<THIdentity> peerB;
};

// ---------------------------------------------------------------------------
// 1. Round trips.

struct RoundTripResult
{
    std::vector<double> millis;
    std::size_t datagramSize = 0; // A's requests as they leave A
    std::uint64_t seedDatagrams = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;
};

RoundTripResult roundTrips(World& world)
{
    auto answers = std::make_shared<CountingChannelDelegate>();
    auto channel = world.openChannel("echo", answers);
    RoundTripResult result;
    SendCounters startA {};
    RelayTally startTally;
    for (int block = 0; block < kRoundTripBlocks; ++block) {
        // The pause, with the loop running (timers, pings).
        auto resume = SteadyClock::now() + kBlockPause;
        world.loop.runUntil([&] { return SteadyClock::now() >= resume; }, kBlockPause);
        if (block == 0) {
            startA = world.a.sent;
            startTally = world.tally();
        }
        for (int i = 0; i < kBlockWarmup + kRoundTripsPerBlock; ++i) {
            auto start = SteadyClock::now();
            std::uint64_t before = answers->received;
            channel->sendPacket(numbered(answers->next));
            if (!world.loop.runUntil([&] { return answers->received > before; }, std::chrono::seconds(5))) {
                std::fprintf(stderr, "%s case: round trip %d of block %d got no answer\n", world.name(), i, block);
                std::exit(1);
            }
            if (i >= kBlockWarmup) {
                result.millis.push_back(millisBetween(start, SteadyClock::now()));
            }
        }
    }
    if (answers->wrong != 0) {
        std::fprintf(stderr, "%s case: %llu answers wrong or out of order\n", world.name(),
            static_cast<unsigned long long>(answers->wrong));
        std::exit(1);
    }
    world.checkWay(startTally, 2 * static_cast<std::uint64_t>(kRoundTripBlocks * (kBlockWarmup + kRoundTripsPerBlock)));
    auto endTally = world.tally();
    result.seedDatagrams = endTally.seedDatagrams - startTally.seedDatagrams;
    result.forwarded = endTally.forwarded - startTally.forwarded;
    result.dropped = endTally.dropped - startTally.dropped;
    result.datagramSize = static_cast<std::size_t>(
        double(world.a.sent.bytes - startA.bytes) / double(world.a.sent.datagrams - startA.datagrams) + 0.5);
    channel->close();
    return result;
}

// ---------------------------------------------------------------------------
// 2. Bulk transfer.

struct BulkResult
{
    int packets = 0;
    double millis = 0;
    std::uint64_t dataDatagrams = 0; // A's, resends included
    std::uint64_t ackDatagrams = 0; // B's
    std::uint64_t seedDatagrams = 0;
    std::uint64_t forwarded = 0;
    std::uint64_t dropped = 0;

    // From half the packets delivered to all: in the relayed case the burst
    // is spent by then, so this is the budget's steady rate.
    double secondHalfMillis = 0;

    double bodyMBps() const { return double(packets) * double(kBodyBytes) / 1e3 / millis; }
    double secondHalfBodyMBps() const
    {
        return double(packets - packets / 2) * double(kBodyBytes) / 1e3 / secondHalfMillis;
    }
};

// The sending application tops up to twice the send window as
// acknowledgements free it, as a file sender would.
BulkResult bulk(World& world, int packets)
{
    auto channel = world.openChannel("bulk", std::make_shared<CountingChannelDelegate>());
    auto received = world.b.delegate->lastCounter;
    SendCounters startA = world.a.sent, startB = world.b.sent;
    RelayTally startTally = world.tally();
    auto start = SteadyClock::now();
    std::uint64_t written = 0;
    auto write = [&] {
        while (written < static_cast<std::uint64_t>(packets)
            && channel->outPacketCount() < 2 * THReliableChannel::kSendWindow) {
            channel->sendPacket(numbered(++written));
        }
    };
    write();
    std::optional<SteadyClock::time_point> half;
    bool done = world.loop.runUntil(
        [&] {
            if (!half && received->received >= static_cast<std::uint64_t>(packets / 2)) {
                half = SteadyClock::now();
            }
            return received->received >= static_cast<std::uint64_t>(packets);
        },
        std::chrono::seconds(180), write);
    BulkResult result;
    result.packets = packets;
    auto end = SteadyClock::now();
    result.millis = millisBetween(start, end);
    result.secondHalfMillis = half ? millisBetween(*half, end) : result.millis;
    if (!done || received->wrong != 0) {
        std::fprintf(stderr, "%s case bulk: %llu of %d delivered, %llu wrong or out of order\n", world.name(),
            static_cast<unsigned long long>(received->received), packets,
            static_cast<unsigned long long>(received->wrong));
        std::exit(1);
    }
    world.checkWay(startTally, static_cast<std::uint64_t>(packets));
    auto endTally = world.tally();
    result.dataDatagrams = world.a.sent.datagrams - startA.datagrams;
    result.ackDatagrams = world.b.sent.datagrams - startB.datagrams;
    result.seedDatagrams = endTally.seedDatagrams - startTally.seedDatagrams;
    result.forwarded = endTally.forwarded - startTally.forwarded;
    result.dropped = endTally.dropped - startTally.dropped;
    channel->close();
    return result;
}

// ---------------------------------------------------------------------------
// Reports.

struct CaseFigures
{
    RoundTripResult trip;
    BulkResult bulk;
};

CaseFigures measure(Way way)
{
    World world(way);
    CaseFigures figures;
    figures.trip = roundTrips(world);
    figures.bulk = bulk(world, way == Way::Relayed ? kRelayedBulkPackets : kDirectBulkPackets);
    return figures;
}

void reportRoundTrips(const CaseFigures& direct, const CaseFigures& relayed)
{
    double directMicros = median(direct.trip.millis) * 1000;
    double relayedMicros = median(relayed.trip.millis) * 1000;
    std::printf(
        "1. one reliable round trip A -> B -> A, %zu-byte body each way, medians of %d\n", kBodyBytes, kRoundTrips);
    std::printf("   (back to back in %d blocks of %d, %lld ms apart)\n", kRoundTripBlocks, kRoundTripsPerBlock,
        static_cast<long long>(kBlockPause.count()));
    auto show = [](const char* name, const RoundTripResult& trip, double micros) {
        std::printf("   %-8s %8.2f us  (mean %.2f; A's datagrams %zu bytes; S sent %llu datagrams, forwarded %llu,\n",
            name, micros, mean(trip.millis) * 1000, trip.datagramSize,
            static_cast<unsigned long long>(trip.seedDatagrams), static_cast<unsigned long long>(trip.forwarded));
        std::printf(
            "                          dropped %llu over budget)\n", static_cast<unsigned long long>(trip.dropped));
    };
    show("direct", direct.trip, directMicros);
    show("relayed", relayed.trip, relayedMicros);
    std::printf("   ratio relayed / direct %.2fx\n\n", relayedMicros / directMicros);
}

void reportBulk(const CaseFigures& direct, const CaseFigures& relayed)
{
    std::printf("2. bulk transfer A -> B, %zu-byte bodies, writer topping up to twice the send window\n", kBodyBytes);
    auto show = [](const char* name, const BulkResult& bulk) {
        std::printf("   %-8s %8.2f MB/s of body  (%d packets in %.1f ms; %llu data datagrams, %llu from B;\n", name,
            bulk.bodyMBps(), bulk.packets, bulk.millis, static_cast<unsigned long long>(bulk.dataDatagrams),
            static_cast<unsigned long long>(bulk.ackDatagrams));
        std::printf("                          S sent %llu datagrams, forwarded %llu, dropped %llu over budget)\n",
            static_cast<unsigned long long>(bulk.seedDatagrams), static_cast<unsigned long long>(bulk.forwarded),
            static_cast<unsigned long long>(bulk.dropped));
    };
    show("direct", direct.bulk);
    show("relayed", relayed.bulk);

    // What the budget lets through at this packet size: its packet or byte
    // rate, whichever binds, shared with what B sends back. S forwards the
    // pair's whole line packets, of the size they have when sent directly;
    // the share of data among them is the direct case's, where nothing was
    // lost or resent.
    const auto& r = relayed.bulk;
    const auto& d = direct.bulk;
    double packetBytes = double(direct.trip.datagramSize);
    double packetsPerSecond
        = std::min(double(THPeerRelay::kPacketsPerSecond), double(THPeerRelay::kBytesPerSecond) / packetBytes);
    double dataShare = double(d.dataDatagrams) / double(d.dataDatagrams + d.ackDatagrams);
    double steadyCap = packetsPerSecond * dataShare * double(kBodyBytes) / 1e6;
    double runSeconds = r.millis / 1000;
    double runCap = steadyCap * (kRelayBurstSeconds + runSeconds) / runSeconds;
    std::printf("   relayed, second half %.2f MB/s of body (burst spent)\n", r.secondHalfBodyMBps());
    std::printf("   relay budget per pair: %llu packets/s and %.1f MiB/s, both directions together, plus a\n",
        static_cast<unsigned long long>(THPeerRelay::kPacketsPerSecond),
        double(THPeerRelay::kBytesPerSecond) / (1024 * 1024));
    std::printf("   %.0f s burst (all pairs together: %llu packets/s, %.1f MiB/s). With %zu-byte packets, %.0f%% of\n",
        kRelayBurstSeconds, static_cast<unsigned long long>(THRelayForwarding::kTotalPacketsPerSecond),
        double(THRelayForwarding::kTotalBytesPerSecond) / (1024 * 1024), direct.trip.datagramSize, 100 * dataShare);
    std::printf("   them data, the budget allows %.2f MB/s of body steadily (second half at %.0f%% of it) and\n",
        steadyCap, 100 * r.secondHalfBodyMBps() / steadyCap);
    std::printf("   %.2f MB/s over a run of this length with the burst (whole run at %.0f%%); the rest is\n", runCap,
        100 * r.bodyMBps() / runCap);
    std::printf("   resends of what S dropped over budget\n");
    std::printf("   ratio relayed / direct %.2f%% (capped by the relay budget, not by the path)\n",
        100 * r.bodyMBps() / d.bodyMBps());
}

} // namespace

int main()
{
    std::printf("relay benchmarks: seed S, A and B in one process on 127.0.0.1, one thread, poll() loop\n\n");
    CaseFigures direct = measure(Way::Direct);
    CaseFigures relayed = measure(Way::Relayed);
    reportRoundTrips(direct, relayed);
    reportBulk(direct, relayed);
    return 0;
}
