#pragma once

#include "THCipherSet.h"
#include "runtime/THRandomSource.h"

#include <memory>

// Cipher set 3a: Curve25519 identity and line keys (libsodium crypto_box),
// XSalsa20-Poly1305 secret boxes and a Poly1305 authenticator on the open.
//
// Open body: 0x3a | Poly1305(16) | line public key (32) | secretbox(inner).
class THCipherSet3a : public THCipherSet
{
public:
    static constexpr std::uint8_t csId3a = 0x3a;
    static constexpr std::size_t keyLength = 32;
    static constexpr std::size_t openOverhead = 65;

    // The fixed nonce of the open: twenty-three zero bytes and a one.
    static const THBytes& nonce3a();

    // A new key pair, its seed drawn from the node's random source.
    static std::shared_ptr<THCipherSet3a> generateKeys(THRandomSource& random);
    // From raw 32-byte keys: a public key, a secret key, or both (which must
    // belong together). Nothing for keys of any other length.
    static std::shared_ptr<THCipherSet3a> initWithPublicKey(THByteView publicKey, THByteView secretKey = {});

    std::string identifier() const override { return "3a"; }
    std::uint8_t csid() const override { return csId3a; }
    THBytes publicKey() const override { return m_publicKey; }
    THBytes fingerprint() const override { return m_fingerprint; }
    bool hasPrivateKey() const override { return !m_secretKey.empty(); }
    const THBytes& secretKey() const { return m_secretKey; }

    std::shared_ptr<THLine> processOpen(THNodeContext& context, const THPacket& open) override;
    std::optional<THPacket> generateOpen(THNodeContext& context, THLine& line, THIdentity& from) override;
    void finalizeLineKeys(THNodeContext& context, THLine& line) override;

    // crypto_box's precomputed key for a public and a secret key; nothing
    // when libsodium refuses the pair (a low-order public key).
    static std::optional<THBytes> boxKey(THByteView publicKey, THByteView secretKey);

    THCipherSet3a(THBytes publicKey, THBytes secretKey);

private:
    THBytes m_publicKey;
    THBytes m_secretKey;
    THBytes m_fingerprint;
};
