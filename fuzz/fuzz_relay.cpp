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
// chunk of JSON text (used when it is an object).
#include "THUnreliableChannel.h"
#include "relay/THRelay.h"
#include "telehash/THSwitchSimNode.h"

#include <cstdint>
#include <cstdlib>

namespace {

const std::uint32_t kAddressS = thSimIPv4("198.51.100.1");
const std::uint32_t kAddressA = thSimIPv4("198.51.100.10");
const std::uint32_t kAddressB = thSimIPv4("198.51.100.20");
constexpr std::int64_t kMaxMillis = 10 * 60 * 1000;

class Reader
{
public:
    Reader(const std::uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    bool done() const { return m_pos >= m_size; }
    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    THBytes chunk()
    {
        std::size_t length = (static_cast<std::size_t>(byte()) << 8) | byte();
        length = std::min(length, m_size - m_pos);
        THBytes out(m_data + m_pos, m_data + m_pos + length);
        m_pos += length;
        return out;
    }
    std::optional<nlohmann::json> object()
    {
        THBytes text = chunk();
        auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            return std::nullopt;
        }
        return json;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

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
        THSwitchSimNode s(sim, "S", "s", kAddressS);
        THSwitchSimNode a(sim, "A", "a", kAddressA);
        THSwitchSimNode b(sim, "B", "b", kAddressB);
        for (auto* node : { &a, &b }) {
            auto seed = node->learn(s);
            seed->setIsSeed(true);
            node->sw().openLine(seed);
        }
        sim.runFor(3000);
        auto bAtA = a.context->identities().identityFromHashname(b.local->hashname());
        bAtA->setSuggestedCipherSet("2a");
        bool up = false;
        a.sw().openLine(bAtA, [&up](const std::shared_ptr<THIdentity>& identity) { up = identity != nullptr; });
        sim.runFor(3000);
        if (!up) {
            std::abort(); // the fixture introduction must always work
        }
        auto sAtA = a.peer(s);
        auto bAtS = s.peer(b);
        auto aAtB = b.peer(a);
        const std::int64_t start = sim.nowMillis();

        Reader in(data, size);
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
        sim.runFor(2000);
    }
    return 0;
}
