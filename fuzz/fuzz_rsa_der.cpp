// RSA key DER from peers (the body of an open's inner packet, seed lists) and
// from storage.
#include "crypto/RSA.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const THByteView der(data, size);
    if (auto key = RSA::fromPublicKey(der)) {
        // An accepted key re-encodes to a form that loads as the same key.
        auto again = RSA::fromPublicKey(key->publicKeyDer());
        if (!again || again->publicKeyDer() != key->publicKeyDer()) {
            std::abort();
        }
        (void)key->verify(der, der);
    }
    if (auto key = RSA::fromPrivateKey(der)) {
        if (!key->hasPrivateKey() || key->privateKeyDer().empty()) {
            std::abort();
        }
    }
    return 0;
}
