#pragma once

#include "runtime/THBytes.h"

#include <memory>
#include <optional>

// The private operations of one RSA key pair, on OpenSSL: its RSA-2048
// private operation costs about two fifths of Crypto++'s, and a seed spends
// one decryption on every open it reads and one signature on every open it
// answers. Every operation is blinded (from OpenSSL's own generator) and its
// CRT result is checked with the public exponent before it is released.
// Kept apart from RSA so that OpenSSL's own `RSA` type never meets ours.
class RSAPrivateOperations
{
public:
    // Big-endian magnitudes; qInverse is q^-1 mod p.
    struct Components
    {
        THBytes n, e, d, p, q, dModP, dModQ, qInverse;
    };

    // Nothing when OpenSSL refuses the key.
    static std::unique_ptr<RSAPrivateOperations> make(const Components& key);
    ~RSAPrivateOperations();
    RSAPrivateOperations(const RSAPrivateOperations&) = delete;
    RSAPrivateOperations& operator=(const RSAPrivateOperations&) = delete;

    // RSAES-OAEP with SHA-1 for the label hash and MGF1. The caller checks
    // that the ciphertext is the modulus length and below n.
    std::optional<THBytes> decrypt(THByteView ciphertext) const;
    // RSASSA-PKCS1-v1_5 with SHA-256.
    std::optional<THBytes> sign(THByteView message) const;

private:
    struct Key;
    explicit RSAPrivateOperations(std::unique_ptr<Key> key);
    std::unique_ptr<Key> m_key;
};
