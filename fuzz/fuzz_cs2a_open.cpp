// Cipher set 2a open processing. The first input byte picks what the rest is:
//   even: a raw open body (bounds and the RSA layer);
//   odd:  the plaintext inner packet, sealed by the harness into an otherwise
//         valid open, so the fuzzer reaches the inner parsing, the key and
//         identity checks and the signature check.
#include "THIdentity.h"
#include "THPacket.h"
#include "cipher/THCipherSet2a.h"
#include "crypto/ECDH.h"
#include "crypto/GCMAES256.h"
#include "crypto/SHA256.h"
#include "telehash/THTestContext.h"
#include "telehash/THWireFixtures.h"

#include <cstdint>

namespace {

struct Harness
{
    Harness()
        : ctx(7)
    {
        const auto& v = wireVectors()["cs2a"]["B"];
        own = THCipherSet2a::initWithPublicKey({}, fixtureBase64(v["privateKeyPkcs8"]));
        local = std::make_shared<THIdentity>(*ctx);
        local->addCipherSet(own);
        ctx->setLocalIdentity(local);
        ctx->defaultLogger().setFilter(CLCLevel::Debug);
        ecdh.emplace(ECDH::generate(ctx->random()));
        auto e = THByteView(ecdh->publicKey()).subspan(1);
        rsaBlock = *own->rsaKeys().encrypt(ctx->random(), e);
        innerKey = SHA256::hash(e);
    }

    THTestContext ctx;
    std::shared_ptr<THCipherSet2a> own;
    std::shared_ptr<THIdentity> local;
    std::optional<ECDH> ecdh;
    THBytes rsaBlock;
    THBytes innerKey;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Harness h;
    if (size == 0) {
        return 0;
    }
    THPacket open;
    open.setJson(std::nullopt);
    open.setJsonLength(1);
    THByteView rest(data + 1, size - 1);
    if ((data[0] & 1) == 0) {
        THBytes body {0x2a};
        body.insert(body.end(), rest.begin(), rest.end());
        open.setBody(std::move(body));
    } else {
        THBytes body {0x2a};
        body.insert(body.end(), h.rsaBlock.begin(), h.rsaBlock.end());
        body.resize(body.size() + 256 + 4, 0);
        THBytes ciphertext, tag;
        GCMAES256Encryptor(h.innerKey).encrypt(THCipherSet2a::iv2a(), rest, 16, ciphertext, tag);
        body.insert(body.end(), ciphertext.begin(), ciphertext.end());
        body.insert(body.end(), tag.begin(), tag.end());
        open.setBody(std::move(body));
    }
    h.own->processOpen(*h.ctx, open);
    h.ctx.log->clear();
    return 0;
}
