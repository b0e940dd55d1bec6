// zolan-node's own seed file (--seeds): hashname -> identity description,
// each entry turned into a registered seed identity on a node holding 2a and
// 3a keys. A loaded seed must carry the hashname it was listed under and
// the keys its parts name.
#include "THIdentity.h"
#include "THNodeContext.h"
#include "THSwitch.h"
#include "ZNDescription.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "sim/THSimulator.h"
#include "telehash/THWireFixtures.h"
#include "transport/THIPv4Transport.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto own2a
        = THCipherSet2a::initWithPublicKey({}, fixtureBase64(wireVectors()["cs2a"]["A"]["privateKeyPkcs8"]));
    static const auto own3a = THCipherSet3a::initWithPublicKey(fixtureBase64(wireVectors()["cs3a"]["C"]["keys"]["3a"]),
        fixtureBase64(wireVectors()["cs3a"]["C"]["secretKey"]));
    if (!own2a || !own3a) {
        std::abort();
    }
    THSimulator sim(3);
    auto ctx = sim.makeNode("node", thSimIPv4("10.0.0.1"));
    auto local = std::make_shared<THIdentity>(*ctx);
    local->addCipherSet(own2a);
    local->addCipherSet(own3a);
    ctx->setLocalIdentity(local);
    // The switch owns the transport, so the node tears both down in order.
    auto owned = std::make_shared<THIPv4Transport>(*ctx);
    THIPv4Transport* transport = owned.get();
    ctx->defaultSwitch().addTransport(std::move(owned));

    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::vector<std::string> warnings;
    auto seeds = ZNDescription::seedsFrom(*ctx, transport, text, error, warnings);
    if (!error.empty() && !seeds.empty()) {
        __builtin_trap(); // a refused file loads nothing
    }
    for (const auto& seed : seeds) {
        if (!seed->isSeed() || seed->cipherParts().empty()) {
            __builtin_trap();
        }
        if (seed->hashname() != THIdentity::hashnameForParts(seed->parts())) {
            __builtin_trap();
        }
        for (const auto& [csid, set] : seed->cipherParts()) {
            auto part = seed->parts().find(csid);
            if (part == seed->parts().end() || part->second != hexString(set->fingerprint())) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
