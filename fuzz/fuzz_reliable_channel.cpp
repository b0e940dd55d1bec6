// A reliable channel fed a peer's packets, application sends, closes and the
// passing of time, all chosen by the input. Whatever the peer sends, the
// channel delivers in order without repeats and its buffers stay within their
// windows.
//
// Input: records of one op byte and its operands.
//   op % 5 == 0: a peer packet: 1 length byte, then that many bytes parsed as
//                a packet (its "c" is set to the target channel's id)
//   op % 5 == 1: the application sends a packet of (next byte) body bytes
//   op % 5 == 2: time passes: (next byte) * 25 ms
//   op % 5 == 3: the application closes the channel
//   op % 5 == 4: a peer packet built from operands: seq, ack, miss entry
// Bit 0x80 of the op picks the inbound channel instead of the outbound one.
// An odd first byte makes both channels half-closing (request/response).

#include "telehash/THChannelTestPipe.h"

#include <cstdlib>

namespace {

class OrderCheckingDelegate : public THChannelDelegate
{
public:
    bool channelHandlePacket(THChannel&, const THPacket& packet) override
    {
        auto seq = THChannel::headerUnsigned(packet.json(), "seq");
        if (!seq || *seq != (m_last ? *m_last + 1 : 0)) {
            std::abort();
        }
        m_last = seq;
        return true;
    }
    void channelDidChangeStateTo(THChannel&, THChannelState) override { }
    void channelDidFailWithError(THChannel&, const THChannelError&) override { }
    void firstDelivered(std::uint64_t seq) { m_last = seq; }

private:
    std::optional<std::uint64_t> m_last;
};

void checkBounds(THReliableChannel& channel)
{
    if (channel.inPacketCount() > THReliableChannel::kReceiveWindow
        || channel.inFlightCount() > THReliableChannel::kReceiveWindow
        || channel.missing().size() > THReliableChannel::kMaxMissSent) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    THSimulator sim(1);
    THPipeEnd end(sim, "fuzz", 0x0a000001, 0);
    end.context->defaultLogger().setFilter(3);
    end.line->recordSent = false;

    auto outDelegate = std::make_shared<OrderCheckingDelegate>();
    auto outbound = std::make_shared<THReliableChannel>(end.peer);
    outbound->setDelegate(outDelegate);
    outbound->setChannelId(3);
    end.peer->channels()[3] = outbound;
    outbound->setState(THChannelState::Open);

    auto inDelegate = std::make_shared<OrderCheckingDelegate>();
    auto inbound = THReliableChannel::makeInbound(end.peer, 4);
    bool halfClose = size > 0 && (data[0] & 1);
    outbound->setHalfClose(halfClose);
    inbound->setHalfClose(halfClose);
    end.peer->channels()[4] = inbound;
    inbound->setReadyHandler([inDelegate](THReliableChannel& ready, const THPacket& first) {
        if (THChannel::headerUnsigned(first.json(), "seq") != 0u) {
            std::abort();
        }
        inDelegate->firstDelivered(0);
        ready.setDelegate(inDelegate);
    });

    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
        std::uint8_t op = next();
        auto& target = (op & 0x80) ? inbound : outbound;
        std::uint64_t id = (op & 0x80) ? 4 : 3;
        switch ((op & 0x7f) % 5) {
        case 0: {
            std::size_t length = std::min<std::size_t>(next(), size - at);
            auto packet = THPacket::packetData(end.context->defaultLogger(), THByteView(data + at, length));
            at += length;
            if (packet) {
                packet->json()["c"] = id;
                target->handlePacket(*packet);
            }
            break;
        }
        case 1: {
            THPacket packet(nlohmann::json { { "n", at } });
            packet.setBody(THBytes(next(), 0x42));
            target->sendPacket(std::move(packet));
            break;
        }
        case 2:
            sim.runFor(std::int64_t(next()) * 25);
            break;
        case 3:
            target->close();
            break;
        case 4: {
            nlohmann::json header { { "c", id }, { "seq", next() } };
            std::uint8_t ack = next();
            if (ack & 1) {
                header["ack"] = ack >> 1;
            }
            std::uint8_t miss = next();
            if (miss & 1) {
                header["miss"] = nlohmann::json::array({ miss >> 1, (miss >> 1) + 1 });
            }
            target->handlePacket(THPacket(header));
            break;
        }
        }
        checkBounds(*outbound);
        checkBounds(*inbound);
    }
    sim.runFor(120 * 1000);
    checkBounds(*outbound);
    checkBounds(*inbound);
    end.peer->tearDown();
    return 0;
}
