// A peer's ephemeral P-256 point, as recovered from an open.
#include "crypto/ECDH.h"

#include <cstdint>
#include <cstdlib>

// Runs a key agreement between one fixed private key and the input, taken at whatever length as
// the peer's public key.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same key on each run, so a failing input can be replayed.
    static const std::uint8_t scalar[32]
        = { 0xc8, 0x8f, 0x01, 0xf5, 0x10, 0xd9, 0xac, 0x3f, 0x70, 0xa2, 0x92, 0xda, 0xa2, 0x31, 0x6d, 0xe5, 0x44, 0xe9,
              0xaa, 0xb8, 0xaf, 0xe8, 0x40, 0x49, 0xc6, 0x2a, 0x9c, 0x57, 0x86, 0x2d, 0x14, 0x33 };
    auto own = ECDH::fromPrivateKey(scalar);
    if (!own) {
        std::abort();
    }
    // Refusing the input is an acceptable result; agreeing on a secret is allowed only for input
    // of exactly the public key length.
    if (auto shared = own->agree(THByteView(data, size))) {
        if (shared->size() != ECDH::sharedLength || size != ECDH::publicKeyLength) {
            std::abort();
        }
    }
    return 0;
}
