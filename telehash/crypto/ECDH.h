#pragma once

#include "runtime/THBytes.h"
#include "runtime/THRandomSource.h"

#include <optional>

// An ephemeral NIST P-256 key pair for key agreement.
class ECDH
{
public:
    static constexpr std::size_t publicKeyLength = 65; // 0x04 || X || Y
    static constexpr std::size_t privateKeyLength = 32;
    static constexpr std::size_t sharedLength = 32;

    static ECDH generate(THRandomSource& random);
    // From a known private scalar (known-answer tests); nothing when it is
    // not a valid scalar.
    static std::optional<ECDH> fromPrivateKey(THByteView privateKey);

    // Uncompressed point, 65 bytes.
    const THBytes& publicKey() const { return m_publicKey; }
    const THBytes& privateKey() const { return m_privateKey; }

    // The shared x-coordinate with a peer's uncompressed public point.
    // Nothing when the peer's point is malformed or not on the curve.
    std::optional<THBytes> agree(THByteView remotePublicKey) const;

private:
    ECDH(THBytes privateKey, THBytes publicKey);
    THBytes m_privateKey;
    THBytes m_publicKey;
};
