// The per-packet path on the runtime zolan-node runs on: the Qt event loop
// with its scheduler (THQtScheduler) and the production UDP socket read by a
// socket notifier (THPosixUdpSocket), two nodes in one process on 127.0.0.1.
// Each figure next to its physical limit, measured in the same run:
//
//   1. one reliable-channel round trip  vs  a raw UDP ping-pong of the same
//      datagram size plus the line crypto of two packets (goal: within 2x)
//   2. bulk reliable-channel transfer   vs  one UDP send and receive plus
//      one line encryption and decryption per packet: the raw UDP blast time
//      plus the raw AES-256-GCM time for the same packets (goal: at least
//      70 %)
//
// Goals are printed, never asserted: only wrong delivery (lost, repeated or
// reordered packets) makes the exit status fail.
//
// Usage: bench_qtloop [roundtrip|bulk] [bulk packets]

#include "BenchLoopbackNodes.h"
#include "BenchRawBaselines.h"
#include "THLinuxNetwork.h"
#include "THQtRuntime.h"
#include "THQtScheduler.h"
#include "THSystemClock.h"
#include "THSystemRandom.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <string>

namespace {

using namespace benchloop;

// Packets in the bulk transfer; a second argument sets it (longer runs for a profiler).
int bulkPackets = 20000;

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Runs the Qt loop until `done` holds or `limit` has passed; `between` runs
// before each round of events (an application topping up what it writes).
bool runQtUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit, const std::function<void()>& between = {})
{
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&expired] { expired = true; });
    deadline.start(static_cast<int>(limit.count()));
    while (!done()) {
        if (expired) {
            return false;
        }
        if (between) {
            between();
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The production socket, counting what it sends (for datagram sizes).
class CountingSocket : public THUdpSocket
{
public:
    CountingSocket(std::unique_ptr<THUdpSocket> socket, SendCounters& counters)
        : m_socket(std::move(socket))
        , m_counters(counters)
    {
    }
    bool bind(const THIPv4Endpoint& local, std::string& error) override { return m_socket->bind(local, error); }
    THIPv4Endpoint localEndpoint() const override { return m_socket->localEndpoint(); }
    void setReceiveHandler(ReceiveHandler handler) override { m_socket->setReceiveHandler(std::move(handler)); }
    int setReceiveBufferSize(int bytes) override { return m_socket->setReceiveBufferSize(bytes); }
    bool sendTo(THByteView datagram, const THIPv4Endpoint& to) override
    {
        bool sent = m_socket->sendTo(datagram, to);
        if (sent) {
            ++m_counters.datagrams;
            m_counters.bytes += datagram.size();
        }
        return sent;
    }
    void close() override { m_socket->close(); }

private:
    std::unique_ptr<THUdpSocket> m_socket;
    SendCounters& m_counters;
};

class CountingNetwork : public THLinuxNetwork
{
public:
    explicit CountingNetwork(SendCounters& counters)
        : m_counters(counters)
    {
    }
    std::unique_ptr<THUdpSocket> createUdpSocket() override
    {
        return std::make_unique<CountingSocket>(THLinuxNetwork::createUdpSocket(), m_counters);
    }

private:
    SendCounters& m_counters;
};

// One node on the production runtime (its log on standard error instead of
// the system log), with a fixture identity, bound to 127.0.0.1.
struct QtNode : LoopbackNode
{
    explicit QtNode(const std::string& fixture)
        : LoopbackNode(fixture, [&fixture](SendCounters& sent) {
            THRuntime runtime;
            runtime.clock = std::make_unique<THSystemClock>();
            runtime.scheduler = std::make_unique<THQtScheduler>();
            runtime.random = std::make_unique<THSystemRandom>();
            runtime.network = std::make_unique<CountingNetwork>(sent);
            runtime.logSink = std::make_unique<StderrLogSink>(fixture);
            return runtime;
        })
    {
    }
};

struct QtPair
{
    QtPair()
        : a("A")
        , b("B")
    {
        peerB = a.learn(b);
        bool done = false;
        a.sw().openLine(peerB, [&](const std::shared_ptr<THIdentity>&) { done = true; });
        if (!runQtUntil([&] { return done; }, std::chrono::seconds(5)) || !peerB->currentLine()) {
            std::fprintf(stderr, "qt pair: no line\n");
            std::exit(1);
        }
    }

    std::shared_ptr<THReliableChannel> openChannel(const std::string& type, std::shared_ptr<THChannelDelegate> d)
    {
        auto channel = std::make_shared<THReliableChannel>(peerB);
        channel->setDelegate(std::move(d));
        std::size_t before = b.delegate->inbound.size();
        a.sw().openChannel(channel, THPacket(nlohmann::json { { "type", type } }));
        if (!runQtUntil([&] { return b.delegate->inbound.size() > before; }, std::chrono::seconds(5))) {
            std::fprintf(stderr, "channel %s did not open\n", type.c_str());
            std::exit(1);
        }
        return channel;
    }

    QtNode a;
    QtNode b;
    std::shared_ptr<THIdentity> peerB;
};

void reportRoundTrip(QtPair& pair)
{
    auto answers = std::make_shared<CountingChannelDelegate>();
    auto channel = pair.openChannel("echo", answers);
    std::vector<double> times;
    SendCounters startA {};
    double startCpu = 0;
    bool tripsExpired = false;
    QTimer tripsDeadline;
    tripsDeadline.setSingleShot(true);
    QObject::connect(&tripsDeadline, &QTimer::timeout, [&tripsExpired] { tripsExpired = true; });
    tripsDeadline.start(120000);
    for (int i = 0; i < kRoundTripWarmup + kRoundTrips; ++i) {
        if (i == kRoundTripWarmup) {
            startA = pair.a.sent;
            startCpu = cpuMillis();
        }
        std::uint64_t before = answers->received;
        auto start = SteadyClock::now();
        channel->sendPacket(numbered(answers->next));
        // The loop as the application runs it: waiting for events, with no
        // harness timer armed and disarmed around every trip (the raw
        // ping-pong has none either).
        while (answers->received == before) {
            if (tripsExpired) {
                std::fprintf(stderr, "round trip %d got no answer\n", i);
                std::exit(1);
            }
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (i >= kRoundTripWarmup) {
            times.push_back(millisBetween(start, SteadyClock::now()));
        }
    }
    if (answers->wrong != 0) {
        std::fprintf(stderr, "round trips: answers wrong or out of order\n");
        std::exit(1);
    }
    double cpuMicros = (cpuMillis() - startCpu) * 1000 / kRoundTrips;
    channel->close();
    auto size = static_cast<std::size_t>(
        double(pair.a.sent.bytes - startA.bytes) / double(pair.a.sent.datagrams - startA.datagrams) + 0.5);
    auto raw = rawPingPong(size);
    double rawMicros = median(raw) * 1000;
    // In CPU time: on a shared machine the wall clock also counts the time
    // other processes had the core, which would inflate the allowance.
    double cryptoStartCpu = cpuMillis();
    linePacketCryptoMicros(kBodyBytes);
    double crypto = (cpuMillis() - cryptoStartCpu) * 1000 / kCryptoRounds;
    double tripMicros = median(times) * 1000;
    double allowance = 2 * (rawMicros + 2 * crypto);
    std::printf("1. one reliable round trip, %zu-byte body each way (%zu-byte datagrams), medians of %d\n", kBodyBytes,
        size, kRoundTrips);
    std::printf("   raw UDP ping-pong         %7.2f us\n", rawMicros);
    std::printf("   line crypto of a packet   %7.2f us (encryption and decryption, CPU time)\n", crypto);
    std::printf("   reliable round trip       %7.2f us  (mean %.2f; %.2f us of CPU each)\n", tripMicros,
        mean(times) * 1000, cpuMicros);
    std::printf("   ratio %.2fx of raw + crypto of two packets; goal within 2x = %.2f us (%s)\n\n",
        tripMicros / (rawMicros + 2 * crypto), allowance, verdict(tripMicros <= allowance));
}

void reportBulk(QtPair& pair)
{
    auto channel = pair.openChannel("bulk", std::make_shared<CountingChannelDelegate>());
    auto received = pair.b.delegate->lastCounter;
    SendCounters startA = pair.a.sent, startB = pair.b.sent;
    double startCpu = cpuMillis();
    auto start = SteadyClock::now();
    std::uint64_t written = 0;
    const std::size_t keepQueued = 2 * THReliableChannel::kSendWindow;
    auto write = [&] {
        while (written < static_cast<std::uint64_t>(bulkPackets) && channel->outPacketCount() < keepQueued) {
            channel->sendPacket(numbered(++written));
        }
    };
    write();
    bool done = runQtUntil([&] { return received->received >= static_cast<std::uint64_t>(bulkPackets); },
        std::chrono::seconds(120), write);
    double millis = millisBetween(start, SteadyClock::now());
    double cpu = cpuMillis() - startCpu;
    if (!done || received->wrong != 0) {
        std::fprintf(stderr, "bulk: %llu of %d delivered, %llu wrong or out of order\n",
            static_cast<unsigned long long>(received->received), bulkPackets,
            static_cast<unsigned long long>(received->wrong));
        std::exit(1);
    }
    std::uint64_t data = pair.a.sent.datagrams - startA.datagrams;
    std::uint64_t acks = pair.b.sent.datagrams - startB.datagrams;
    auto size = static_cast<std::size_t>(double(pair.a.sent.bytes - startA.bytes) / double(data) + 0.5);
    auto blast = rawBlast(size, bulkPackets);
    auto segmented = rawBlastSegmented(size, bulkPackets);
    double cryptoStartCpu = cpuMillis();
    double crypto = linePacketCryptoMicros(kBodyBytes);
    double cryptoCpu = (cpuMillis() - cryptoStartCpu) * 1000 / kCryptoRounds;
    double blastMicros = blast.millis * 1000 / double(bulkPackets);
    double limitMicros = blastMicros + crypto;
    double reliableMicros = millis * 1000 / double(bulkPackets);
    double fraction = limitMicros / reliableMicros;
    // The same in CPU time: on a shared machine the wall clock also counts
    // the time other processes had the core.
    double limitCpuMicros = blast.cpuMillis * 1000 / double(bulkPackets) + cryptoCpu;
    double reliableCpuMicros = cpu * 1000 / double(bulkPackets);
    std::printf("2. bulk transfer, %d packets of %zu-byte body (%zu-byte datagrams), paced writer\n", bulkPackets,
        kBodyBytes, size);
    std::printf("   raw UDP blast             %7.2f us a datagram (%llu of %d received)\n", blastMicros,
        static_cast<unsigned long long>(blast.received), bulkPackets);
    std::printf("   raw AES-256-GCM           %7.2f us a packet (line encryption and decryption)\n", crypto);
    std::printf("   physical limit            %7.2f us a packet = %.1f MB/s of datagrams\n", limitMicros,
        double(size) / limitMicros);
    std::printf("   reliable on the Qt loop   %7.2f us a packet = %.1f MB/s (%.0f ms, CPU busy %.0f%%,\n",
        reliableMicros, double(size) / reliableMicros, millis, 100 * cpu / millis);
    std::printf("                                          %llu data datagrams, %llu acknowledgements back)\n",
        static_cast<unsigned long long>(data), static_cast<unsigned long long>(acks));
    std::printf("   ratio %.1f%% of the physical limit (goal >= 70%%: %s)\n", 100 * fraction, verdict(fraction >= 0.7));
    std::printf("   in CPU time: limit %.2f us a packet (blast %.2f + crypto %.2f), reliable %.2f us: %.1f%%\n",
        limitCpuMicros, blast.cpuMillis * 1000 / double(bulkPackets), cryptoCpu, reliableCpuMicros,
        100 * limitCpuMicros / reliableCpuMicros);
    // The reliable path hands the kernel what it sends to one peer in
    // batches (segmentation offload), which a blast of single sends does not:
    // the same comparison against a blast that batches alike, for the part
    // of the figure above that is the kernel's rather than the channel's.
    if (segmented.millis > 0) {
        double segmentedMicros = segmented.millis * 1000 / double(bulkPackets);
        std::printf(
            "   raw UDP blast, segmented  %7.2f us a datagram (%llu of %d received; bursts of 16 as one send)\n",
            segmentedMicros, static_cast<unsigned long long>(segmented.received), bulkPackets);
        std::printf("   ratio against that floor  %.1f%% (%.2f us a packet)\n",
            100 * (segmentedMicros + crypto) / reliableMicros, segmentedMicros + crypto);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    // The event loop zolan-node runs on.
    THQtRuntime::preferPlainEventLoop();
    QCoreApplication app(argc, argv);
    std::string only = argc > 1 ? argv[1] : "";
    if (argc > 2) {
        bulkPackets = std::max(1000, std::atoi(argv[2]));
    }
    std::printf("Qt loop benchmarks: two nodes in one process on 127.0.0.1, the production scheduler and socket\n\n");
    QtPair pair;
    if (only.empty() || only == "roundtrip") {
        reportRoundTrip(pair);
    }
    if (only.empty() || only == "bulk") {
        reportBulk(pair);
    }
    return 0;
}
