/*
 * Returns a new RSA key pair as public and private DER, or nothing on failure.
 */
#include "ZLRSAKeyPairGenerator.h"

#include "crypto/RSA.h"

std::optional<ZLKeyPair> ZLRSAKeyPairGenerator::generateKeyPair()
{
    auto key = RSA::generate(m_random);
    if (!key) {
        return std::nullopt;
    }
    return ZLKeyPair { key->publicKeyDer(), key->privateKeyDer() };
}
