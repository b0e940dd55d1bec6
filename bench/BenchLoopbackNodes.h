#pragma once

// The nodes the loopback benchmarks put on BenchLoopbackRuntime.h's loop, and
// the channel ends and figures they share. Kept in one place so that the
// benchmarks measure the same node set-up and the same traffic: a ratio
// between two of them then compares paths, not two copies of the harness
// that drifted apart.

#include "BenchLoopbackRuntime.h"
#include "THChannel.h"
#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "THPacket.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "cipher/THCipherSet2a.h"
#include "telehash/THFixtureKeys.h"
#include "transport/THIPV4Path.h"
#include "transport/THIPv4Transport.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace benchloop {

// Every benchmarked packet carries a body of this size, so that figures of
// different benchmarks are for the same traffic.
inline constexpr std::size_t kBodyBytes = 1000;

// ---------------------------------------------------------------------------
// Figures.

inline double millisBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Medians are what the benchmarks report: one descheduled round does not
// move them, where it would move a mean.
inline double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

inline double mean(const std::vector<double>& values)
{
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

// ---------------------------------------------------------------------------
// Channel ends.

// Packet `n` of a numbered run: its number in the header, so the receiving
// end can tell gaps, repeats and reordering apart from delivery.
inline THPacket numbered(std::uint64_t n)
{
    // Header fields set and read in place, as a transfer would: a JSON
    // object per packet would cost more than the channel's own work.
    THPacket packet;
    packet.header().set("n", n);
    packet.setBody(THBytes(kBodyBytes, static_cast<std::uint8_t>(n)));
    return packet;
}

// Counts numbered packets of kBodyBytes and notices gaps, repeats and
// wrong sizes.
class CountingChannelDelegate : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket& packet) override
    {
        auto n = packet.header().unsignedValue("n");
        if (!n || *n != next || packet.body().size() != kBodyBytes) {
            ++wrong;
        }
        if (n) {
            next = *n + 1;
        }
        ++received;
        return true;
    }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError& error) override
    {
        std::fprintf(stderr, "channel failed: %s\n", error.localizedDescription.c_str());
        ++wrong;
    }

    std::uint64_t received = 0;
    std::uint64_t next = 1; // seq 0 is the opening packet
    std::uint64_t wrong = 0;
};

// Answers every packet with one of the same size on the same channel.
class EchoChannelDelegate : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override
    {
        // "end" and bare acknowledgements are not requests.
        if (packet.body().empty() || packet.header().isTrue("end")) {
            return true;
        }
        THPacket answer;
        answer.header().set("n", packet.header().unsignedValue("n").value_or(0));
        answer.setBody(packet.body());
        channel.sendPacket(std::move(answer));
        return true;
    }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError& error) override
    {
        std::fprintf(stderr, "echo channel failed: %s\n", error.localizedDescription.c_str());
    }
};

// "echo" channels are answered, every other type is counted. Keeps what
// arrived so a benchmark can wait for its channel to reach the other end.
class BenchSwitchDelegate : public THSwitchDelegate
{
public:
    void openedLine(const std::shared_ptr<THLine>&) override { ++linesOpened; }
    void channelReadyTypeFirstPacket(const std::shared_ptr<THChannel>& channel, THChannelKind, const THPacket&) override
    {
        if (channel->type() == "echo") {
            channel->setDelegate(std::make_shared<EchoChannelDelegate>());
        } else {
            auto counter = std::make_shared<CountingChannelDelegate>();
            channel->setDelegate(counter);
            lastCounter = counter;
        }
        inbound.push_back(channel);
    }

    int linesOpened = 0;
    std::vector<std::shared_ptr<THChannel>> inbound;
    std::shared_ptr<CountingChannelDelegate> lastCounter;
};

// ---------------------------------------------------------------------------
// Nodes on the loop.

// One node with a fixture identity, its switch started on a UDP transport
// bound to 127.0.0.1.
struct LoopbackNode
{
    // On the runtime `makeRuntime` builds, whose network counts what it
    // sends into `sent` (the node's own, hence built here).
    LoopbackNode(const std::string& fixture, const std::function<THRuntime(SendCounters& sent)>& makeRuntime)
        : fixture(fixture)
    {
        context = std::make_unique<THNodeContext>(makeRuntime(sent));
        // The switch's start() finds the transport already bound to
        // 127.0.0.1 (and says so at warning level); quiet until then.
        context->defaultLogger().setFilter(CLCLevel::Error);

        auto set = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a(fixture));
        if (!set) {
            std::fprintf(stderr, "fixture %s: private key does not load\n", fixture.c_str());
            std::exit(2);
        }
        local = std::make_shared<THIdentity>(*context);
        local->addCipherSet(set);
        sw().setIdentity(local);
        delegate = std::make_shared<BenchSwitchDelegate>();
        sw().setDelegate(delegate);
        auto owned = std::make_shared<THIPv4Transport>(*context);
        transport = owned.get();
        if (!transport->startOnPort(0, kLoopback)) {
            std::fprintf(stderr, "fixture %s: cannot bind 127.0.0.1\n", fixture.c_str());
            std::exit(2);
        }
        sw().addTransport(owned);
        sw().start();
        context->defaultLogger().setFilter(CLCLevel::Warning);
    }
    // On this file's poll() loop. The random source is the caller's: one
    // benchmark measures the production source's pooling, the others need
    // only the kernel's bytes.
    LoopbackNode(PollLoop& loop, const std::string& fixture, std::unique_ptr<THRandomSource> random)
        : LoopbackNode(fixture, [&](SendCounters& sent) {
            THRuntime runtime;
            runtime.clock = std::make_unique<SystemClock>();
            runtime.scheduler = std::make_unique<LoopScheduler>(loop);
            runtime.random = std::move(random);
            runtime.network = std::make_unique<LoopNetwork>(loop, sent);
            runtime.logSink = std::make_unique<StderrLogSink>(fixture);
            return runtime;
        })
    {
    }
    // The node's network holds a reference to `sent`: a copy or move would
    // leave it counting into the old node.
    LoopbackNode(const LoopbackNode&) = delete;
    LoopbackNode& operator=(const LoopbackNode&) = delete;

    THSwitch& sw() { return context->defaultSwitch(); }

    // Learns `other` from its keys and address, as from a friend's card.
    std::shared_ptr<THIdentity> learn(const LoopbackNode& other)
    {
        auto key = THCipherSet2a::initWithPublicKey(other.local->cipherPart("2a")->publicKey());
        auto identity = context->identities().identityFromParts(other.local->parts(), key);
        if (!identity) {
            std::fprintf(stderr, "fixture %s: identity does not load\n", other.fixture.c_str());
            std::exit(2);
        }
        identity->addPath(std::make_shared<THIPV4Path>(transport, other.transport->localEndpoint()));
        return identity;
    }

    // `other` known by its hashname alone: reachable only through a seed.
    std::shared_ptr<THIdentity> byHashname(const LoopbackNode& other)
    {
        auto identity = context->identities().identityFromHashname(other.local->hashname());
        identity->setSuggestedCipherSet("2a");
        return identity;
    }

    std::string fixture;
    SendCounters sent;
    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> local;
    std::shared_ptr<BenchSwitchDelegate> delegate;
    THIPv4Transport* transport = nullptr;
};

// Opens `from`'s line to `peer` and runs the loop until the switch answers
// or `timeout` passes. True when it answered; `answered` then holds the
// identity it reported (null when the line failed).
inline bool openLineOnLoop(PollLoop& loop, LoopbackNode& from, const std::shared_ptr<THIdentity>& peer,
    std::chrono::milliseconds timeout, std::shared_ptr<THIdentity>* answered = nullptr)
{
    bool done = false;
    from.sw().openLine(peer, [&](const std::shared_ptr<THIdentity>& identity) {
        done = true;
        if (answered) {
            *answered = identity;
        }
    });
    return loop.runUntil([&] { return done; }, timeout);
}

// An outbound reliable channel of `type` from `from` to `peer` (which is
// `to`), open and known to `to`; null when `to` did not see it in time. The
// caller says why it failed, in its own words.
inline std::shared_ptr<THReliableChannel> openChannelOnLoop(PollLoop& loop, LoopbackNode& from, LoopbackNode& to,
    const std::shared_ptr<THIdentity>& peer, const std::string& type,
    std::shared_ptr<THChannelDelegate> channelDelegate)
{
    auto channel = std::make_shared<THReliableChannel>(peer);
    channel->setDelegate(std::move(channelDelegate));
    std::size_t before = to.delegate->inbound.size();
    from.sw().openChannel(channel, THPacket(nlohmann::json { { "type", type } }));
    if (!loop.runUntil([&] { return to.delegate->inbound.size() > before; }, std::chrono::seconds(5))) {
        return nullptr;
    }
    return channel;
}

} // namespace benchloop
