// A node with one open line, driven by the input: inner packets the peer
// sends on the line (as encoded packets or as JSON text), raw datagrams and
// forged line packets, time steps and single timer firings. Each input starts
// from a fresh pair of nodes with a finished handshake (in 3a, with keys
// loaded once per process: see FuzzSimNode.h).
//
// Input: a sequence of operations, each one byte followed by its operand:
//   0 + chunk  an encoded packet (header and body) the peer sends on the line
//   1 + chunk  a raw datagram to the node from another address
//   2 + chunk  a line packet naming the node's line id, with this payload
//   3 + byte   let byte * 250 ms pass
//   4 + byte   run (byte % 16) single events (timer firings, deliveries)
//   5 + chunk  JSON text; when it is an object, the peer sends it as a header
// A chunk is a 2-byte big-endian length and that many bytes.
#include "FuzzInputReader.h"
#include "FuzzSimNode.h"
#include "sim/THSimUdpProbe.h"

#include <cstdint>
#include <cstring>

namespace {

const std::uint32_t kAddressA = thSimIPv4("10.0.0.1");
const std::uint32_t kAddressB = thSimIPv4("10.0.0.2");
const std::uint32_t kAddressProbe = thSimIPv4("10.0.0.9");
// Virtual time one input may use up.
constexpr std::int64_t kMaxMillis = 15 * 60 * 1000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    THSimulator sim(1);
    {
        FuzzSimNode a(sim, "A", "a", kAddressA);
        FuzzSimNode b(sim, "B", "b", kAddressB);
        THSimUdpProbe probe(sim, "probe", kAddressProbe);
        auto bAtA = a.learn(b);
        a.sw().openLine(bAtA);
        auto aAtB = b.peer(a);
        // Only until the line is up on both sides: what the nodes do next
        // (link, path negotiation) happens under the input's time steps.
        sim.runUntil(
            [&] {
                auto line = aAtB->currentLine();
                return bAtA->currentLine() && bAtA->currentLine()->isOpen() && line && line->isOpen();
            },
            3000);
        auto lineA = bAtA->currentLine();
        if (!lineA || !aAtB->currentLine()) {
            std::abort(); // the fixture handshake must always work
        }
        const THBytes lineId = dataFromHexString(lineA->inLineId());
        const std::int64_t start = sim.nowMillis();

        FuzzInputReader in(data, size);
        while (!in.done() && sim.nowMillis() - start < kMaxMillis) {
            auto lineB = aAtB->currentLine();
            switch (in.byte() % 6) {
            case 0: {
                auto packet = THPacket::packetData(b.context->defaultLogger(), in.chunk());
                if (packet && lineB) {
                    lineB->sendPacket(*packet);
                }
                break;
            }
            case 1:
                probe.socket().sendTo(in.chunk(), a.endpoint());
                break;
            case 2: {
                THBytes datagram { 0, 0 };
                datagram.insert(datagram.end(), lineId.begin(), lineId.end());
                THBytes payload = in.chunk();
                datagram.insert(datagram.end(), payload.begin(), payload.end());
                probe.socket().sendTo(datagram, a.endpoint());
                break;
            }
            case 3:
                sim.runFor(static_cast<std::int64_t>(in.byte()) * 250);
                break;
            case 4:
                for (int i = in.byte() % 16; i > 0; --i) {
                    sim.step();
                }
                break;
            case 5: {
                THBytes text = in.chunk();
                auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
                if (!json.is_discarded() && json.is_object() && lineB) {
                    lineB->sendPacket(THPacket(std::move(json)));
                }
                break;
            }
            }
        }
        // Delivers what the last operations sent.
        sim.runFor(500);
    }
    return 0;
}
