// Reliable-channel goodput in the simulator under packet loss, as a fraction
// of the lossless goodput measured in the same run. The link carries 1000
// datagrams per second each way with a 10 ms one-way delay, so the figure
// shows how much of the link loss recovery leaves to the application.
//
// Goal: at least 80 % of lossless goodput at 1 % loss.

#include "telehash/THChannelTestPipe.h"

#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t kPackets = 5000;
constexpr std::size_t kBodyBytes = 1000;

// Virtual seconds until the receiver has all packets.
double transferSeconds(double loss, std::uint64_t seed)
{
    THPipePair pair(seed);
    THPipeConditions conditions;
    conditions.loss = loss;
    conditions.delayMillis = 10;
    conditions.jitterMillis = 2;
    conditions.serializeMicros = 1000;
    pair.setConditions(conditions);
    pair.a.context->defaultLogger().setFilter(3);
    pair.b.context->defaultLogger().setFilter(3);
    pair.a.line->recordSent = false;
    pair.b.line->recordSent = false;

    auto sender = pair.openFromA(3, std::make_shared<THRecordingDelegate>());
    std::int64_t start = pair.sim.nowMillis();
    for (std::size_t i = 0; i < kPackets; ++i) {
        THPacket packet(nlohmann::json { { "n", i } });
        if (i == 0) {
            packet.json()["type"] = "bench";
        }
        packet.setBody(THBytes(kBodyBytes, 0x5a));
        sender->sendPacket(std::move(packet));
    }
    auto& delivered = pair.b.inboundDelegate->packets;
    bool done = pair.sim.runUntil([&] { return delivered.size() + 1 >= kPackets; }, 60 * 60 * 1000);
    if (!done) {
        std::fprintf(
            stderr, "seed %llu loss %.2f: transfer did not finish\n", static_cast<unsigned long long>(seed), loss);
        return 1e9;
    }
    return double(pair.sim.nowMillis() - start) / 1000.0;
}

double goodput(double loss)
{
    // Mean over a few seeds: one seed's luck must not decide the figure.
    const std::uint64_t seeds[] = { 1, 2, 3, 4, 5 };
    double total = 0;
    for (auto seed : seeds) {
        total += double(kPackets) / transferSeconds(loss, seed);
    }
    return total / double(std::size(seeds));
}

} // namespace

int main()
{
    double lossless = goodput(0.0);
    std::printf("reliable channel goodput, %zu packets of %zu bytes, 1000 datagrams/s link, 20 ms round trip\n",
        kPackets, kBodyBytes);
    std::printf("  lossless   %8.1f packets/s (baseline)\n", lossless);
    bool ok = true;
    for (double loss : { 0.01, 0.10 }) {
        double figure = goodput(loss);
        double ratio = figure / lossless;
        std::printf("  loss %4.0f%% %8.1f packets/s = %5.1f%% of lossless%s\n", loss * 100, figure, ratio * 100,
            loss == 0.01 ? (ratio >= 0.80 ? "  (goal >= 80%: met)" : "  (goal >= 80%: MISSED)") : "");
        if (loss == 0.01 && ratio < 0.80) {
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
