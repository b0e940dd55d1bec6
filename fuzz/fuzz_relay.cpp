// Introductions and relays under hostile input: a seed S with lines to A and
// B, and A already introduced to B through S (a relay each side, a forwarder
// on S). The input then has A, S and B say things they should not:
//
//   0 + json + chunk  A sends this header and body on its line to S
//                     (peer requests with any fields and channel ids)
//   1 + json + chunk  S sends this header and body on its line to B
//                     (connects with any "from", key, paths, ids)
//   2 + chunk         A sends this body through its relay to B
//   3 + chunk         B sends this body through its relay to A
//   4 + byte          let byte * 250 ms pass
//   5 + byte          run (byte % 16) single events
// A chunk is a 2-byte big-endian length and that many bytes; "json" is a
// chunk of JSON text (used when it is an object). Each input starts from a
// fresh world whose lines run in 3a, with keys loaded once per process (see
// FuzzSimNode.h).
#include "FuzzInputReader.h"
#include "FuzzSimNode.h"
#include "THUnreliableChannel.h"
#include "relay/THRelay.h"

#include <cstdint>
#include <cstdlib>

namespace {

const std::uint32_t kAddressS = thSimIPv4("198.51.100.1");
const std::uint32_t kAddressA = thSimIPv4("198.51.100.10");
const std::uint32_t kAddressB = thSimIPv4("198.51.100.20");
constexpr std::int64_t kMaxMillis = 10 * 60 * 1000;

void sendOnLine(const std::shared_ptr<THIdentity>& to, std::optional<nlohmann::json> header, THBytes body)
{
    const auto& line = to ? to->currentLine() : nullptr;
    if (!header || !line || !line->isOpen()) {
        return;
    }
    THPacket packet(std::move(*header));
    packet.setBody(std::move(body));
    line->sendPacket(packet);
}

void sendThroughRelay(const std::shared_ptr<THIdentity>& to, THBytes body)
{
    auto relay = to ? to->relay() : nullptr;
    auto channel = relay ? relay->peerChannel() : nullptr;
    if (!channel) {
        return;
    }
    THPacket packet;
    packet.setBody(std::move(body));
    channel->sendPacket(std::move(packet));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    THSimulator sim(1);
    {
        FuzzSimNode s(sim, "S", "s", kAddressS);
        FuzzSimNode a(sim, "A", "a", kAddressA);
        FuzzSimNode b(sim, "B", "b", kAddressB);
        for (auto* node : { &a, &b }) {
            auto seed = node->learn(s);
            seed->setIsSeed(true);
            node->sw().openLine(seed);
        }
        auto seedLineUp = [&](FuzzSimNode& node) {
            auto line = node.peer(s)->currentLine();
            return line && line->isOpen();
        };
        sim.runUntil([&] { return seedLineUp(a) && seedLineUp(b); }, 3000);
        auto bAtA = a.context->identities().identityFromHashname(b.local->hashname());
        bAtA->setSuggestedCipherSet("3a");
        bool up = false;
        a.sw().openLine(bAtA, [&up](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
        sim.runUntil([&] { return up; }, 3000);
        if (!up) {
            std::abort(); // the fixture introduction must always work
        }
        auto sAtA = a.peer(s);
        auto bAtS = s.peer(b);
        auto aAtB = b.peer(a);
        const std::int64_t start = sim.nowMillis();

        FuzzInputReader in(data, size);
        while (!in.done() && sim.nowMillis() - start < kMaxMillis) {
            switch (in.byte() % 6) {
            case 0: {
                auto header = in.object();
                sendOnLine(sAtA, std::move(header), in.chunk());
                break;
            }
            case 1: {
                auto header = in.object();
                sendOnLine(bAtS, std::move(header), in.chunk());
                break;
            }
            case 2:
                sendThroughRelay(bAtA, in.chunk());
                break;
            case 3:
                sendThroughRelay(aAtB, in.chunk());
                break;
            case 4:
                sim.runFor(static_cast<std::int64_t>(in.byte()) * 250);
                break;
            case 5:
                for (int i = in.byte() % 16; i > 0; --i) {
                    sim.step();
                }
                break;
            }
        }
        // Delivers what the last operations sent.
        sim.runFor(500);
    }
    return 0;
}
