#pragma once

#include "runtime/THBytes.h"
#include "runtime/THRandomSource.h"

#include <memory>
#include <optional>

// An RSA key: the public half always, the private half for the node's own
// keys. Keys are validated when loaded; a key that fails validation is
// refused, never used. Copies share the same immutable key material.
class RSA
{
public:
    // A new key pair (2048 bits, public exponent 17 unless told otherwise).
    static std::optional<RSA> generate(THRandomSource& random, unsigned bits = 2048, unsigned exponent = 17);
    // X.509 SubjectPublicKeyInfo DER.
    static std::optional<RSA> fromPublicKey(THByteView publicKeyDer);
    // PKCS #8 PrivateKeyInfo DER (the public key is derived from it). Checks
    // the CRT relations and both primes with the deterministic Baillie-PSW
    // test.
    static std::optional<RSA> fromPrivateKey(THByteView privateKeyDer);
    // The same, validated at Crypto++'s thorough level 3, whose Miller-Rabin
    // rounds draw their bases from `random`.
    static std::optional<RSA> fromPrivateKey(THByteView privateKeyDer, THRandomSource& random);

    RSA(const RSA&);
    RSA& operator=(const RSA&);
    RSA(RSA&&) noexcept;
    RSA& operator=(RSA&&) noexcept;
    ~RSA();

    bool hasPrivateKey() const;
    // SubjectPublicKeyInfo DER of the public key (canonical form).
    THBytes publicKeyDer() const;
    // PKCS #8 PrivateKeyInfo DER; empty without a private key.
    THBytes privateKeyDer() const;
    // Modulus size in bytes (256 for 2048-bit keys).
    std::size_t modulusLength() const;

    // RSAES-OAEP with SHA-1 and MGF1. The private operations (decrypt, sign)
    // are blinded from OpenSSL's own generator and leave `random` undrawn;
    // their results do not depend on it.
    std::optional<THBytes> encrypt(THRandomSource& random, THByteView plaintext) const;
    std::optional<THBytes> decrypt(THRandomSource& random, THByteView ciphertext) const;
    // RSASSA-PKCS1-v1_5 with SHA-256.
    std::optional<THBytes> sign(THRandomSource& random, THByteView message) const;
    bool verify(THByteView message, THByteView signature) const;

    // Decoded key and its scheme objects; defined in RSA.cpp only.
    struct Keys;

private:
    explicit RSA(std::shared_ptr<const Keys> keys);
    // Nothing when the keys could not be made.
    static std::optional<RSA> fromKeys(std::shared_ptr<const Keys> keys);
    std::shared_ptr<const Keys> m_keys;
};
