// Application packet reassembly fed a peer's chunks: two queues sharing one
// per-peer budget, three channels (two peers that both use channel id 1, and
// a second channel of the first peer). Whatever arrives, the queues hold no
// more than the caps and the budget allow, every byte they hold is charged
// to the budget exactly once, what completes decodes, and forgetting every
// channel (or dropping a queue) gives the budget back in full.
//
// Input: records of one op byte and its operands. Bit 0x80 of the op picks
// the second queue, bits 0x60 the channel (3 means the first).
//   op % 4 == 0: a chunk: a JSON header chunk (2-byte length, text; anything
//                that is not an object is sent as {}) and a body chunk
//   op % 4 == 1: a flood: (next byte) chunks of (next byte) * 512 body bytes,
//                of the type chosen by the next byte, never final
//   op % 4 == 2: the channel ends: its entry is forgotten
//   op % 4 == 3: a whole packet: a JSON object chunk and a body chunk are
//                packetized (type chosen by the next byte) and fed after the
//                channel's entry was forgotten; unless a cap or the budget
//                stops it, it must come out as it went in

#include "FuzzInputReader.h"
#include "THChannel.h"
#include "THIdentity.h"
#include "THNodeContext.h"
#include "events/ZLNotificationCenter.h"
#include "protocol/ZLPacket.h"
#include "protocol/ZLPacketQueue.h"
#include "protocol/ZLReassemblyBudget.h"
#include "sim/THSimulator.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kBudgetPerPeer = 300 * 1024;

// The peers and channels only name a reassembly (hashname, id): they are
// made once per process and never change.
struct World
{
    World()
        : sim(1)
        , context(sim.makeNode("fuzz", 0x0a000001))
    {
        context->defaultLogger().setFilter(3);
        peerA = std::make_shared<THIdentity>(*context, std::string(64, 'a'));
        peerB = std::make_shared<THIdentity>(*context, std::string(64, 'b'));
        channels[0] = std::make_shared<THChannel>(peerA);
        channels[0]->setChannelId(1);
        channels[1] = std::make_shared<THChannel>(peerA);
        channels[1]->setChannelId(2);
        channels[2] = std::make_shared<THChannel>(peerB);
        channels[2]->setChannelId(1);
    }

    THSimulator sim;
    std::unique_ptr<THNodeContext> context;
    std::shared_ptr<THIdentity> peerA;
    std::shared_ptr<THIdentity> peerB;
    std::array<std::shared_ptr<THChannel>, 3> channels;
};

World& world()
{
    // Never destroyed: the replay driver and libFuzzer exit without tearing
    // down statics in a known order.
    static World* instance = new World();
    return *instance;
}

const char* typeFor(std::uint8_t selector)
{
    static const char* const types[] = { "zolan", "chat", "thtp", "other" };
    return types[selector % 4];
}

void check(const ZLPacketQueue& first, const ZLPacketQueue& second, const ZLReassemblyBudget& budget)
{
    const std::size_t heldA = budget.heldBy(world().peerA->hashname());
    const std::size_t heldB = budget.heldBy(world().peerB->hashname());
    if (heldA > kBudgetPerPeer || heldB > kBudgetPerPeer) {
        std::abort();
    }
    if (first.pendingBytes() + second.pendingBytes() != heldA + heldB) {
        std::abort();
    }
    if (first.pendingCount() > 3 || second.pendingCount() > 3) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    FuzzInputReader input(data, size);
    ZLNotificationCenter center;
    ZLReassemblyBudget budget(kBudgetPerPeer);
    {
        ZLPacketQueue queues[2] = { ZLPacketQueue(center, &budget), ZLPacketQueue(center, &budget) };
        while (!input.done()) {
            const std::uint8_t op = input.byte();
            ZLPacketQueue& queue = queues[op >> 7];
            const std::size_t channelIndex = ((op >> 5) & 3) % 3;
            const THChannel& channel = *w.channels[channelIndex];
            switch (op % 4) {
            case 0: {
                THPacket chunk(input.object().value_or(nlohmann::json::object()));
                chunk.setBody(input.chunk());
                auto result = queue.unchunkPacket(chunk, channel);
                if ((result.outcome == ZLPacketQueue::Outcome::Complete) != result.packet.has_value()) {
                    std::abort();
                }
                if (result.packet && !result.packet->json().is_object()) {
                    std::abort();
                }
                break;
            }
            case 1: {
                const std::size_t count = input.byte();
                const std::size_t bodySize = static_cast<std::size_t>(input.byte()) * 512;
                THPacket chunk(nlohmann::json { { "type", typeFor(input.byte()) } });
                chunk.setBody(THBytes(bodySize, 0x5a));
                for (std::size_t i = 0; i < count; ++i) {
                    auto outcome = queue.unchunkPacket(chunk, channel).outcome;
                    if (outcome == ZLPacketQueue::Outcome::Complete) {
                        std::abort();
                    }
                    if (outcome == ZLPacketQueue::Outcome::OverLimit) {
                        break;
                    }
                }
                break;
            }
            case 2:
                queue.forgetChannel(channel);
                break;
            case 3: {
                ZLPacket packet;
                packet.json() = input.object().value_or(nlohmann::json::object());
                packet.body() = input.chunk();
                packet.setType(typeFor(input.byte()));
                queue.forgetChannel(channel);
                auto chunks = packet.thPacketize();
                ZLPacketQueue::Result result;
                for (std::size_t i = 0; i < chunks.size(); ++i) {
                    result = queue.unchunkPacket(chunks[i], channel);
                    if (result.outcome == ZLPacketQueue::Outcome::OverLimit) {
                        break;
                    }
                    const bool last = i + 1 == chunks.size();
                    const auto expected = last ? ZLPacketQueue::Outcome::Complete : ZLPacketQueue::Outcome::Pending;
                    if (result.outcome != expected) {
                        std::abort();
                    }
                }
                if (result.outcome == ZLPacketQueue::Outcome::Complete
                    && (result.packet->json() != packet.json() || result.packet->body() != packet.body())) {
                    std::abort();
                }
                break;
            }
            }
            check(queues[0], queues[1], budget);
        }
        // The first queue's channels all end; the second queue is dropped
        // with its entries: either way nothing may stay charged.
        for (const auto& channel : w.channels) {
            queues[0].forgetChannel(*channel);
        }
        if (queues[0].pendingBytes() != 0 || queues[0].pendingCount() != 0) {
            std::abort();
        }
    }
    if (budget.heldBy(w.peerA->hashname()) != 0 || budget.heldBy(w.peerB->hashname()) != 0) {
        std::abort();
    }
    return 0;
}
