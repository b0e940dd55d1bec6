// Cipher set 2a line packets on a keyed line. The first input byte picks:
//   even: the rest is a received line packet body (line id, IV, ciphertext,
//         tag), decrypted and parsed as the line would;
//   odd:  the rest is an inner packet, sealed with the peer's key first, so
//         the fuzzer drives the inner packet parser through decryption.
#include "THPacket.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSetLineInfo2a.h"
#include "crypto/ECDH.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireFixtures.h"

#include <cstdint>

namespace {

struct Harness
{
    Harness()
        : ctx(9)
    {
        const auto& v = wireVectors()["cs2a"];
        auto peerKey = THCipherSet2a::initWithPublicKey(fixtureBase64(v["A"]["keys"]["2a"]));
        ours = std::make_shared<THCipherSetLineInfo2a>(peerKey);
        theirs = std::make_shared<THCipherSetLineInfo2a>(peerKey);
        THBytes key(32, 0x5a), other(32, 0xa5);
        ours->setLineKeys(other, key);
        theirs->setLineKeys(key, other);
        lineId = THBytes(16, 0x11);
    }

    THTestContext ctx;
    std::shared_ptr<THCipherSetLineInfo2a> ours;
    std::shared_ptr<THCipherSetLineInfo2a> theirs;
    THBytes lineId;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness h;
    if (size == 0) {
        return 0;
    }
    THByteView rest(data + 1, size - 1);
    THPacket packet;
    packet.setJson(std::nullopt);
    if ((data[0] & 1) == 0) {
        packet.setBody(THBytes(rest.begin(), rest.end()));
    } else {
        auto inner = THPacket::packetData(h.ctx->defaultLogger(), rest);
        THPacket plain = inner ? *inner : THPacket();
        auto sealed = h.theirs->encryptLinePacket(*h.ctx, plain);
        THBytes body = h.lineId;
        if (sealed) {
            body.insert(body.end(), sealed->begin(), sealed->end());
        }
        packet.setBody(std::move(body));
    }
    h.ours->decryptLinePacket(packet);
    THPacket::packetData(h.ctx->defaultLogger(), packet.body());
    h.ctx.log->clear();
    return 0;
}
