// A THTP server fed arbitrary request chunks from a peer on a half-closed
// "thtp" channel, and the same bytes as a local request. Whatever arrives,
// the server holds at most the one channel, charges the peer no more than
// its budget, and lets the channel go once it is over.
//
// Input: one mode byte (bit 0: also hand the decoded first chunk to
// handleRequest), then a script of chunks (FuzzTHTPDevice.h).

#include "FuzzTHTPDevice.h"
#include "protocol/ZLPacket.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInputReader input(data, size);
    std::uint8_t mode = input.byte();
    auto steps = fuzzTHTPScript(input);
    if (steps.empty()) {
        return 0;
    }

    THSimulator sim(1);
    FuzzTHTPDevice requester(sim, "A", "a", 0x0a000001);
    FuzzTHTPDevice server(sim, "B", "b", 0x0a000002);
    server.routing->server = &server.server;
    auto serverAtRequester = fuzzTHTPConnect(sim, requester, server);

    if (mode & 1) {
        auto local = ZLPacket::packetFromTHPacket(steps.front().packet);
        if (local.decode()) {
            server.server.handleRequest(local, requester.node.local->hashname());
        }
    }

    auto recorder = std::make_shared<THRecordingChannelDelegate>();
    auto channel = std::make_shared<THReliableChannel>(serverAtRequester);
    channel->setHalfClose(true);
    channel->setDelegate(recorder);
    auto first = steps.front().packet;
    first.json()["type"] = "thtp";
    requester.node.sw().openChannel(channel, std::move(first));
    sim.runFor(steps.front().pauseMillis);
    for (std::size_t i = 1; i < steps.size(); ++i) {
        channel->sendPacket(steps[i].packet);
        sim.runFor(steps[i].pauseMillis);
        if (server.server.activeChannelCount() > 1) {
            std::abort();
        }
    }
    sim.runFor(5000);
    const auto& peer = requester.node.local->hashname();
    if (server.server.activeChannelCount() > 1
        || server.server.reassemblyBudget().heldBy(peer) > server.server.reassemblyBudget().perPeerBytes()) {
        std::abort();
    }
    // Once the requester lets go, so does the server.
    channel->close();
    sim.runFor(THReliableChannel::kDrainTimeoutMillis + 5000);
    if (server.server.activeChannelCount() != 0 || server.server.reassemblyBudget().heldBy(peer) != 0) {
        std::abort();
    }
    return 0;
}
