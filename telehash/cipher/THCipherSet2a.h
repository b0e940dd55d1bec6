#pragma once

#include "THCipherSet.h"
#include "crypto/RSA.h"

#include <memory>
#include <optional>

// Cipher set 2a: RSA-2048 identity keys, an ephemeral P-256 key per line and
// AES-256-GCM.
//
// Open body: 0x2a | RSA-OAEP(ephemeral key, 256) | GCM(signature, 256) |
// 4-byte tag | GCM(inner packet) | 16-byte tag.
class THCipherSet2a : public THCipherSet
{
public:
    static constexpr std::uint8_t csId2a = 0x2a;
    static constexpr std::uint8_t eccHeader = 0x04;
    static constexpr std::size_t openOverhead = 533;

    // The fixed IV of the open packet: fifteen zero bytes and a one.
    static const THBytes& iv2a();

    // A new key pair (2048 bits, exponent 17).
    static std::shared_ptr<THCipherSet2a> generateKeys(THRandomSource& random);
    // From DER keys: a SubjectPublicKeyInfo, a PKCS #8 private key, or both.
    // Nothing when a given key does not decode or fails validation.
    static std::shared_ptr<THCipherSet2a> initWithPublicKey(THByteView publicKeyDer, THByteView privateKeyDer = {});

    explicit THCipherSet2a(RSA keys);

    std::string identifier() const override { return "2a"; }
    std::uint8_t csid() const override { return csId2a; }
    THBytes publicKey() const override { return m_publicKey; }
    THBytes fingerprint() const override { return m_fingerprint; }
    bool hasPrivateKey() const override { return m_rsaKeys.hasPrivateKey(); }
    const RSA& rsaKeys() const { return m_rsaKeys; }

    std::shared_ptr<THLine> processOpen(THNodeContext& context, const THPacket& open) override;
    std::optional<THPacket> generateOpen(THNodeContext& context, THLine& line, THIdentity& from) override;
    void finalizeLineKeys(THNodeContext& context, THLine& line) override;

private:
    RSA m_rsaKeys;
    THBytes m_publicKey;
    THBytes m_fingerprint;
};
