// The switch, its lines and reliable channels over real UDP sockets on
// 127.0.0.1, each figure next to a baseline measured in the same run:
//
//   1. line set-up between two nodes   vs  the handshake's own cryptography
//      (goal: within 1.5x)
//   2. one reliable-channel round trip  vs  a raw UDP ping-pong of the same
//      datagram size (goal: within 2x plus the line crypto of two packets)
//   3. bulk reliable-channel transfer   vs  a raw UDP blast of the same
//      datagram size and count (goal: at least 50 %)
//
// Runtime: the small epoll loop of BenchLoopbackRuntime.h (a scheduler
// and non-blocking UDP sockets on the injected runtime interfaces), not Qt's.
// Both nodes share its one thread, as the raw baselines do, so every figure
// is single-threaded CPU plus kernel loopback and the loop adds no more than
// one epoll_pwait2() per wake-up. Goals are printed, never asserted: only wrong
// delivery (lost, repeated or reordered packets) makes the exit status fail.

#include "BenchLoopbackNodes.h"
#include "BenchRawBaselines.h"
#include "THSystemRandom.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSetLineInfo2a.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireFixtures.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace benchloop;

constexpr int kSetupRounds = 30;
constexpr int kBulkPackets = 20000;

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Opens A's line to B on the loop; returns the milliseconds it took, or a
// negative figure when it failed.
double openLineMillis(PollLoop& loop, LoopbackNode& a, LoopbackNode& b)
{
    auto peer = a.learn(b);
    std::shared_ptr<THIdentity> answered;
    auto start = SteadyClock::now();
    openLineOnLoop(loop, a, peer, std::chrono::seconds(5), &answered);
    auto end = SteadyClock::now();
    if (!answered || b.delegate->linesOpened == 0) {
        return -1;
    }
    return millisBetween(start, end);
}

// ---------------------------------------------------------------------------
// 1. Line set-up.

struct HandshakeCost
{
    double generateA = 0, processB = 0, generateB = 0, processA = 0, keysB = 0, keysA = 0;
    double openCalls() const { return generateA + processB + generateB + processA; }
    double total() const { return openCalls() + keysB + keysA; }
};

// The handshake's cryptography on its own: the cipher set calls the two
// switches make, on fresh nodes each round as in the loopback figure, with
// no sockets, no loop and no switch around them.
std::vector<HandshakeCost> handshakeCosts()
{
    std::vector<HandshakeCost> costs;
    for (int round = 0; round <= kSetupRounds; ++round) {
        THTestContext a(2 * round + 1);
        THTestContext b(2 * round + 2);
        // The loopback run's clock is the real one; so is this.
        a.clock->wall = b.clock->wall = SystemClock().wallMillis();
        a->defaultLogger().setFilter(CLCLevel::Warning);
        b->defaultLogger().setFilter(CLCLevel::Warning);
        const auto& v = wireVectors()["cs2a"];
        auto setA = THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["A"]["privateKeyPkcs8"]));
        auto setB = THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["B"]["privateKeyPkcs8"]));
        auto localA = std::make_shared<THIdentity>(*a);
        localA->addCipherSet(setA);
        a->setLocalIdentity(localA);
        auto localB = std::make_shared<THIdentity>(*b);
        localB->addCipherSet(setB);
        b->setLocalIdentity(localB);
        auto peerB = a->identities().identityFromParts(
            v["B"]["parts"].get<THParts>(), THCipherSet2a::initWithPublicKey(fixtureBase64(v["B"]["keys"]["2a"])));

        HandshakeCost cost;
        auto t0 = SteadyClock::now();
        // A starts, as its switch does: a new current line and its open.
        auto lineA = std::make_shared<THLine>(*a);
        lineA->setToIdentity(peerB);
        peerB->setCurrentLine(lineA);
        auto openA = setA->generateOpen(*a, *lineA, *localA);
        auto t1 = SteadyClock::now();
        auto lineB = openA ? setB->processOpen(*b, *openA) : nullptr;
        auto t2 = SteadyClock::now();
        auto openB = lineB ? setB->generateOpen(*b, *lineB, *localB) : std::nullopt;
        auto t3 = SteadyClock::now();
        if (lineB) {
            setB->finalizeLineKeys(*b, *lineB);
        }
        auto t4 = SteadyClock::now();
        auto lineA2 = openB ? setA->processOpen(*a, *openB) : nullptr;
        auto t5 = SteadyClock::now();
        if (lineA2) {
            setA->finalizeLineKeys(*a, *lineA2);
        }
        auto t6 = SteadyClock::now();

        // The two ends must hold each other's keys, or this measured a failure.
        auto infoA = lineA2 ? std::dynamic_pointer_cast<THCipherSetLineInfo2a>(lineA2->cipherSetInfo()) : nullptr;
        auto infoB = lineB ? std::dynamic_pointer_cast<THCipherSetLineInfo2a>(lineB->cipherSetInfo()) : nullptr;
        if (lineA2 != lineA || !infoA || !infoB || infoA->encryptorKey().empty()
            || infoA->encryptorKey() != infoB->decryptorKey() || infoA->decryptorKey() != infoB->encryptorKey()) {
            std::fprintf(stderr, "handshake round %d did not produce matching line keys\n", round);
            std::exit(1);
        }
        cost.generateA = millisBetween(t0, t1);
        cost.processB = millisBetween(t1, t2);
        cost.generateB = millisBetween(t2, t3);
        cost.keysB = millisBetween(t3, t4);
        cost.processA = millisBetween(t4, t5);
        cost.keysA = millisBetween(t5, t6);
        if (round > 0) { // round 0 warms caches up
            costs.push_back(cost);
        }
    }
    return costs;
}

std::vector<double> loopbackSetups()
{
    std::vector<double> times;
    for (int round = 0; round <= kSetupRounds; ++round) {
        PollLoop loop;
        LoopbackNode a(loop, "A", std::make_unique<THSystemRandom>());
        LoopbackNode b(loop, "B", std::make_unique<THSystemRandom>());
        double millis = openLineMillis(loop, a, b);
        if (millis < 0) {
            std::fprintf(stderr, "loopback line set-up round %d failed\n", round);
            std::exit(1);
        }
        if (round > 0) {
            times.push_back(millis);
        }
    }
    return times;
}

// ---------------------------------------------------------------------------
// 2./3. Reliable channels between two nodes with a finished line.

struct ChannelPair
{
    ChannelPair()
        : a(loop, "A", std::make_unique<THSystemRandom>())
        , b(loop, "B", std::make_unique<THSystemRandom>())
    {
        peerB = a.learn(b);
        if (!openLineOnLoop(loop, a, peerB, std::chrono::seconds(5)) || !peerB->currentLine()) {
            std::fprintf(stderr, "channel pair: no line\n");
            std::exit(1);
        }
    }

    // An outbound reliable channel of `type`, open and known to B.
    std::shared_ptr<THReliableChannel> openChannel(
        const std::string& type, std::shared_ptr<THChannelDelegate> channelDelegate)
    {
        auto channel = openChannelOnLoop(loop, a, b, peerB, type, std::move(channelDelegate));
        if (!channel) {
            std::fprintf(stderr, "channel %s did not open\n", type.c_str());
            std::exit(1);
        }
        return channel;
    }

    PollLoop loop;
    LoopbackNode a;
    LoopbackNode b;
    std::shared_ptr<THIdentity> peerB;
};

struct RoundTripResult
{
    std::vector<double> millis;
    double datagramsPerRoundTrip = 0;
    double wakeupsPerRoundTrip = 0;
    double timersPerRoundTrip = 0;
    std::size_t datagramSize = 0;
};

RoundTripResult reliableRoundTrips(ChannelPair& pair)
{
    auto answers = std::make_shared<CountingChannelDelegate>();
    auto channel = pair.openChannel("echo", answers);
    RoundTripResult result;
    SendCounters startA {}, startB {};
    PollLoop::Stats startLoop;
    for (int i = 0; i < kRoundTripWarmup + kRoundTrips; ++i) {
        if (i == kRoundTripWarmup) {
            startA = pair.a.sent;
            startB = pair.b.sent;
            startLoop = pair.loop.stats;
        }
        std::uint64_t before = answers->received;
        auto start = SteadyClock::now();
        channel->sendPacket(numbered(answers->next));
        if (!pair.loop.runUntil([&] { return answers->received > before; }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "round trip %d got no answer\n", i);
            std::exit(1);
        }
        if (i >= kRoundTripWarmup) {
            result.millis.push_back(millisBetween(start, SteadyClock::now()));
        }
    }
    if (answers->wrong != 0) {
        std::fprintf(stderr, "round trips: %llu answers wrong or out of order\n",
            static_cast<unsigned long long>(answers->wrong));
        std::exit(1);
    }
    std::uint64_t datagrams = (pair.a.sent.datagrams - startA.datagrams) + (pair.b.sent.datagrams - startB.datagrams);
    result.datagramsPerRoundTrip = double(datagrams) / kRoundTrips;
    result.wakeupsPerRoundTrip = double(pair.loop.stats.wakeups - startLoop.wakeups) / kRoundTrips;
    result.timersPerRoundTrip = double(pair.loop.stats.timersStarted - startLoop.timersStarted) / kRoundTrips;
    // A sends only requests here (acknowledgements ride on them).
    result.datagramSize = static_cast<std::size_t>(
        double(pair.a.sent.bytes - startA.bytes) / double(pair.a.sent.datagrams - startA.datagrams) + 0.5);
    channel->close();
    return result;
}

struct BulkResult
{
    double millis = 0;
    double cpuMillis = 0;
    std::uint64_t wakeups = 0;
    std::uint64_t timersStarted = 0;
    std::size_t datagramSize = 0;
    std::uint64_t dataDatagrams = 0;
    std::uint64_t ackDatagrams = 0;
};

// How the sending application writes: everything at once (the channel
// buffers what the send window does not admit), or topping up to twice the
// send window as acknowledgements free it, as a file sender would.
enum class Writer
{
    AllAtOnce,
    Paced,
};

BulkResult reliableBulk(ChannelPair& pair, Writer writer)
{
    auto channel = pair.openChannel("bulk", std::make_shared<CountingChannelDelegate>());
    auto received = pair.b.delegate->lastCounter;
    SendCounters startA = pair.a.sent, startB = pair.b.sent;
    PollLoop::Stats startLoop = pair.loop.stats;
    double startCpu = cpuMillis();
    auto start = SteadyClock::now();
    std::uint64_t written = 0;
    auto write = [&](std::size_t keepQueued) {
        while (written < static_cast<std::uint64_t>(kBulkPackets) && channel->outPacketCount() < keepQueued) {
            channel->sendPacket(numbered(++written));
        }
    };
    const std::size_t keepQueued
        = writer == Writer::AllAtOnce ? std::size_t(kBulkPackets) : 2 * THReliableChannel::kSendWindow;
    write(keepQueued);
    bool done = pair.loop.runUntil([&] { return received->received >= static_cast<std::uint64_t>(kBulkPackets); },
        std::chrono::seconds(120), [&] { write(keepQueued); });
    BulkResult result;
    result.millis = millisBetween(start, SteadyClock::now());
    result.cpuMillis = cpuMillis() - startCpu;
    result.wakeups = pair.loop.stats.wakeups - startLoop.wakeups;
    result.timersStarted = pair.loop.stats.timersStarted - startLoop.timersStarted;
    if (!done || received->wrong != 0) {
        std::fprintf(stderr, "bulk: %llu of %d delivered, %llu wrong or out of order\n",
            static_cast<unsigned long long>(received->received), kBulkPackets,
            static_cast<unsigned long long>(received->wrong));
        std::exit(1);
    }
    result.dataDatagrams = pair.a.sent.datagrams - startA.datagrams;
    result.ackDatagrams = pair.b.sent.datagrams - startB.datagrams;
    result.datagramSize
        = static_cast<std::size_t>(double(pair.a.sent.bytes - startA.bytes) / double(result.dataDatagrams) + 0.5);
    return result;
}

void reportLineSetup()
{
    auto costs = handshakeCosts();
    auto setups = loopbackSetups();
    auto pick = [&](double HandshakeCost::*field) {
        std::vector<double> values;
        for (const auto& cost : costs) {
            values.push_back(cost.*field);
        }
        return median(values);
    };
    std::vector<double> totals, openCalls;
    for (const auto& cost : costs) {
        totals.push_back(cost.total());
        openCalls.push_back(cost.openCalls());
    }
    double crypto = median(totals);
    double setup = median(setups);
    std::printf("1. line set-up, medians of %d rounds on fresh nodes\n", kSetupRounds);
    std::printf("   handshake crypto          %7.3f ms  (generate open A %.3f, process open B %.3f,\n", crypto,
        pick(&HandshakeCost::generateA), pick(&HandshakeCost::processB));
    std::printf("                                          generate open B %.3f, process open A %.3f,\n",
        pick(&HandshakeCost::generateB), pick(&HandshakeCost::processA));
    std::printf("                                          line keys B %.3f, line keys A %.3f)\n",
        pick(&HandshakeCost::keysB), pick(&HandshakeCost::keysA));
    std::printf("   line set-up over UDP      %7.3f ms  (mean %.3f)\n", setup, mean(setups));
    std::printf("   ratio %.2fx of the handshake crypto (goal <= 1.5x: %s); %.2fx of the four open calls alone\n\n",
        setup / crypto, verdict(setup <= 1.5 * crypto), setup / median(openCalls));
}

void reportRoundTrip(ChannelPair& pair)
{
    auto trip = reliableRoundTrips(pair);
    auto raw = rawPingPong(trip.datagramSize);
    double cryptoMicros = linePacketCryptoMicros(kBodyBytes);
    double tripMicros = median(trip.millis) * 1000;
    double rawMicros = median(raw) * 1000;
    double allowance = 2 * rawMicros + 2 * cryptoMicros;
    std::printf("2. one reliable round trip, %zu-byte body each way (%zu-byte datagrams), medians of %d\n", kBodyBytes,
        trip.datagramSize, kRoundTrips);
    std::printf("   raw UDP ping-pong         %7.2f us  (mean %.2f)\n", rawMicros, mean(raw) * 1000);
    std::printf(
        "   line crypto per packet    %7.2f us  (encrypt at the sender + decrypt at the receiver)\n", cryptoMicros);
    std::printf("   reliable round trip       %7.2f us  (mean %.2f; per round trip %.2f datagrams, %.2f loop\n",
        tripMicros, mean(trip.millis) * 1000, trip.datagramsPerRoundTrip, trip.wakeupsPerRoundTrip);
    std::printf("                                         wake-ups, %.2f timers started)\n", trip.timersPerRoundTrip);
    std::printf("   ratio %.2fx of raw; allowance 2 x raw + 2 x crypto = %.2f us (goal: %s)\n\n",
        tripMicros / rawMicros, allowance, verdict(tripMicros <= allowance));
}

void reportBulk(ChannelPair& pair)
{
    auto paced = reliableBulk(pair, Writer::Paced);
    auto queued = reliableBulk(pair, Writer::AllAtOnce);
    auto blast = rawBlast(paced.datagramSize, kBulkPackets);
    double cryptoMicros = linePacketCryptoMicros(kBodyBytes);
    // Same datagram size and count: the ratio of the times is the ratio of
    // the useful rates (a blast that lost datagrams is charged for them).
    double blastMillis = blast.received ? blast.millis * double(kBulkPackets) / double(blast.received) : blast.millis;
    double rawPerPacket = blastMillis * 1000 / kBulkPackets;
    std::printf("3. bulk transfer, %d packets of %zu-byte body (%zu-byte datagrams)\n", kBulkPackets, kBodyBytes,
        paced.datagramSize);
    std::printf("   raw UDP blast             %8.1f MB/s  (%llu of %d received in %.1f ms, %.2f us a datagram,\n",
        double(blast.bytes) / 1e3 / blast.millis, static_cast<unsigned long long>(blast.received), kBulkPackets,
        blast.millis, rawPerPacket);
    std::printf("                                          CPU busy %.0f%%)\n", 100 * blast.cpuMillis / blast.millis);
    std::printf("   line crypto per packet    %8.2f us  (%.0f%% of the raw blast's whole cost a datagram, so crypto\n",
        cryptoMicros, 100 * cryptoMicros / rawPerPacket);
    std::printf("                                          alone caps the ratio at %.0f%%)\n",
        100 * rawPerPacket / (rawPerPacket + cryptoMicros));
    auto show = [&](const char* name, const BulkResult& bulk) {
        double ratio = blastMillis / bulk.millis;
        std::printf("   reliable, %-15s %8.1f MB/s of datagrams, %.1f MB/s of body, in order\n", name,
            double(bulk.dataDatagrams) * double(bulk.datagramSize) / 1e3 / bulk.millis,
            double(kBulkPackets) * double(kBodyBytes) / 1e3 / bulk.millis);
        std::printf("                                          (%.1f ms, %.2f us a packet, CPU busy %.0f%%,\n",
            bulk.millis, bulk.millis * 1000 / kBulkPackets, 100 * bulk.cpuMillis / bulk.millis);
        std::printf("                                          %llu data datagrams, %llu acknowledgements back,\n",
            static_cast<unsigned long long>(bulk.dataDatagrams), static_cast<unsigned long long>(bulk.ackDatagrams));
        std::printf("                                          %llu loop wake-ups, %llu timers started)\n",
            static_cast<unsigned long long>(bulk.wakeups), static_cast<unsigned long long>(bulk.timersStarted));
        std::printf("      ratio %.1f%% of the raw blast (goal >= 50%%: %s)\n", ratio * 100, verdict(ratio >= 0.5));
    };
    show("paced writer", paced);
    show("all queued", queued);
}

} // namespace

// With no argument every part runs; "setup", "roundtrip" or "bulk" runs one
// (for profiling a single part).
int main(int argc, char** argv)
{
    std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const char* part) { return only.empty() || only == part; };
    if (!only.empty() && !wanted("setup") && !wanted("roundtrip") && !wanted("bulk")) {
        std::fprintf(stderr, "usage: %s [setup|roundtrip|bulk]\n", argv[0]);
        return 2;
    }
    std::printf("loopback benchmarks: two nodes in one process on 127.0.0.1, one thread, poll() loop\n\n");
    if (wanted("setup")) {
        reportLineSetup();
    }
    if (wanted("roundtrip") || wanted("bulk")) {
        ChannelPair pair;
        if (wanted("roundtrip")) {
            reportRoundTrip(pair);
        }
        if (wanted("bulk")) {
            reportBulk(pair);
        }
    }
    return 0;
}
