// Cipher set 3a open processing. The first input byte picks what the rest is:
//   even: a raw open body after the cipher set byte;
//   odd:  the plaintext inner packet, boxed by the harness to the node's key
//         so the fuzzer reaches the inner parsing, key and authenticator
//         checks.
#include "THIdentity.h"
#include "THPacket.h"
#include "cipher/THCipherSet3a.h"
#include "cipher/THCipherSetLineInfo3a.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireFixtures.h"

#include <cstdint>
#include <sodium.h>

namespace {

struct Harness
{
    Harness()
        : ctx(13)
    {
        const auto& v = wireVectors()["cs3a"]["D"];
        own = THCipherSet3a::initWithPublicKey(fixtureBase64(v["keys"]["3a"]), fixtureBase64(v["secretKey"]));
        local = std::make_shared<THIdentity>(*ctx);
        local->addCipherSet(own);
        ctx->setLocalIdentity(local);
        ctx->defaultLogger().setFilter(CLCLevel::Debug);
        lineKeys = std::make_shared<THCipherSetLineInfo3a>(own, ctx->random());
        boxKey = *THCipherSet3a::boxKey(own->publicKey(), lineKeys->secretLineKey());
    }

    THTestContext ctx;
    std::shared_ptr<THCipherSet3a> own;
    std::shared_ptr<THIdentity> local;
    std::shared_ptr<THCipherSetLineInfo3a> lineKeys;
    THBytes boxKey;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness h;
    if (size == 0) {
        return 0;
    }
    THByteView rest(data + 1, size - 1);
    THBytes body { THCipherSet3a::csId3a };
    if ((data[0] & 1) == 0) {
        body.insert(body.end(), rest.begin(), rest.end());
    } else {
        body.resize(17, 0);
        body.insert(body.end(), h.lineKeys->publicLineKey().begin(), h.lineKeys->publicLineKey().end());
        std::size_t start = body.size();
        body.resize(start + crypto_secretbox_MACBYTES + rest.size());
        crypto_secretbox_easy(
            body.data() + start, rest.data(), rest.size(), THCipherSet3a::nonce3a().data(), h.boxKey.data());
    }
    THPacket open;
    open.setJson(std::nullopt);
    open.setJsonLength(1);
    open.setBody(std::move(body));
    h.own->processOpen(*h.ctx, open);
    h.ctx.log->clear();
    return 0;
}
