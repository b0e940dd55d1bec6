#include "RSA.h"

#include "RNG.h"
#include "RSAPrivateOperations.h"

#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/oaep.h>
#include <cryptopp/pkcspad.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

// Every Crypto++ call sits inside a try block: a peer's bytes reach key
// decoding, decryption and verification, and none of them may unwind out of
// the telehash layer.

namespace {

using Encryptor = CryptoPP::RSAES_OAEP_SHA_Encryptor;
using Verifier = CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier;

// Keys outside these bounds are refused. Peers use 2048 bits; the upper
// bounds keep a hostile key (sent inside an open) from making verification
// arbitrarily slow, the lower bound refuses keys that offer no security.
constexpr unsigned kMinModulusBits = 1024;
constexpr unsigned kMaxModulusBits = 4096;
constexpr unsigned kMaxExponentBits = 64;

bool acceptableBounds(const CryptoPP::RSAFunction& key)
{
    const unsigned bits = key.GetModulus().BitCount();
    return bits >= kMinModulusBits && bits <= kMaxModulusBits && key.GetPublicExponent().BitCount() <= kMaxExponentBits;
}

// X509PublicKey::DEREncode writes SubjectPublicKeyInfo, PKCS8PrivateKey's
// writes PrivateKeyInfo.
template <typename Key> THBytes derOf(const Key& key)
{
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    THBytes der(static_cast<std::size_t>(queue.MaxRetrievable()));
    queue.Get(der.data(), der.size());
    return der;
}

// Decodes one DER structure that must span all of `der`; trailing bytes are
// refused so that a key has exactly one accepted encoding length.
template <typename Key> bool decodeWhole(Key& key, THByteView der)
{
    if (der.empty()) {
        return false;
    }
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    key.BERDecode(source);
    return source.MaxRetrievable() == 0;
}

// Level 1 checks the CRT relations (n = pq, ed = 1 mod lcm, dp, dq, u);
// IsPrime is the deterministic Baillie-PSW test and needs no randomness.
bool validatePrivateWithoutRandom(const CryptoPP::InvertibleRSAFunction& key)
{
    return key.Validate(CryptoPP::NullRNG(), 1) && CryptoPP::IsPrime(key.GetPrime1())
        && CryptoPP::IsPrime(key.GetPrime2());
}

// The private key's numbers for its OpenSSL operations.
RSAPrivateOperations::Components componentsOf(const CryptoPP::InvertibleRSAFunction& key)
{
    auto bytes = [](const CryptoPP::Integer& value) {
        THBytes encoded(value.MinEncodedSize());
        value.Encode(encoded.data(), encoded.size());
        return encoded;
    };
    // Crypto++'s u is q^-1 mod p, as OpenSSL's coefficient.
    return { bytes(key.GetModulus()), bytes(key.GetPublicExponent()), bytes(key.GetPrivateExponent()),
        bytes(key.GetPrime1()), bytes(key.GetPrime2()), bytes(key.GetModPrime1PrivateExponent()),
        bytes(key.GetModPrime2PrivateExponent()), bytes(key.GetMultiplicativeInverseOfPrime2ModPrime1()) };
}

} // namespace

struct RSA::Keys
{
    CryptoPP::RSAFunction publicKey;
    std::optional<CryptoPP::InvertibleRSAFunction> privateKey;
    THBytes publicDer;
    THBytes privateDer;
    // Built once per key: the scheme objects copy and check the key when
    // constructed, which need not happen per operation.
    std::unique_ptr<Encryptor> encryptor;
    std::unique_ptr<Verifier> verifier;
    // Decryption and signing, built once per key.
    std::unique_ptr<RSAPrivateOperations> privateOperations;
};

namespace {

std::shared_ptr<const RSA::Keys> makeKeys(
    const CryptoPP::RSAFunction& publicKey, const CryptoPP::InvertibleRSAFunction* privateKey)
{
    auto keys = std::make_shared<RSA::Keys>();
    keys->publicKey.Initialize(publicKey.GetModulus(), publicKey.GetPublicExponent());
    keys->publicDer = derOf(keys->publicKey);
    keys->encryptor = std::make_unique<Encryptor>(keys->publicKey);
    keys->verifier = std::make_unique<Verifier>(keys->publicKey);
    if (privateKey) {
        keys->privateKey = *privateKey;
        keys->privateDer = derOf(*keys->privateKey);
        auto components = componentsOf(*keys->privateKey);
        keys->privateOperations = RSAPrivateOperations::make(components);
        for (THBytes* secret : { &components.d, &components.p, &components.q, &components.dModP, &components.dModQ,
                 &components.qInverse }) {
            std::fill(secret->begin(), secret->end(), 0);
        }
        if (!keys->privateOperations) {
            return nullptr;
        }
    }
    return keys;
}

} // namespace

std::optional<RSA> RSA::fromKeys(std::shared_ptr<const Keys> keys)
{
    if (!keys) {
        return std::nullopt;
    }
    return RSA(std::move(keys));
}

RSA::RSA(std::shared_ptr<const Keys> keys)
    : m_keys(std::move(keys))
{
}

RSA::RSA(const RSA&) = default;
RSA& RSA::operator=(const RSA&) = default;
RSA::RSA(RSA&&) noexcept = default;
RSA& RSA::operator=(RSA&&) noexcept = default;
RSA::~RSA() = default;

std::optional<RSA> RSA::generate(THRandomSource& random, unsigned bits, unsigned exponent)
{
    if (bits < kMinModulusBits || bits > kMaxModulusBits || exponent < 3 || exponent % 2 == 0) {
        return std::nullopt;
    }
    try {
        RNG rng(random);
        CryptoPP::InvertibleRSAFunction privateKey;
        privateKey.Initialize(rng, bits, CryptoPP::Integer(static_cast<unsigned long>(exponent)));
        if (!privateKey.Validate(rng, 1)) {
            return std::nullopt;
        }
        return fromKeys(makeKeys(privateKey, &privateKey));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

std::optional<RSA> RSA::fromPublicKey(THByteView publicKeyDer)
{
    try {
        CryptoPP::RSAFunction publicKey;
        if (!decodeWhole(publicKey, publicKeyDer)) {
            return std::nullopt;
        }
        // The public checks need no randomness: n odd and > 1, e odd, 1 < e < n.
        if (!publicKey.Validate(CryptoPP::NullRNG(), 3) || !acceptableBounds(publicKey)) {
            return std::nullopt;
        }
        return fromKeys(makeKeys(publicKey, nullptr));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

namespace {

std::optional<CryptoPP::InvertibleRSAFunction> decodePrivate(THByteView privateKeyDer)
{
    CryptoPP::InvertibleRSAFunction privateKey;
    if (!decodeWhole(privateKey, privateKeyDer) || !acceptableBounds(privateKey)) {
        return std::nullopt;
    }
    return privateKey;
}

} // namespace

std::optional<RSA> RSA::fromPrivateKey(THByteView privateKeyDer)
{
    try {
        auto privateKey = decodePrivate(privateKeyDer);
        if (!privateKey || !validatePrivateWithoutRandom(*privateKey)) {
            return std::nullopt;
        }
        return fromKeys(makeKeys(*privateKey, &*privateKey));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

std::optional<RSA> RSA::fromPrivateKey(THByteView privateKeyDer, THRandomSource& random)
{
    try {
        auto privateKey = decodePrivate(privateKeyDer);
        if (!privateKey) {
            return std::nullopt;
        }
        RNG rng(random);
        // Level 3: the CRT relations, then both primes through Baillie-PSW
        // and ten random-base Miller-Rabin rounds.
        if (!privateKey->Validate(rng, 3)) {
            return std::nullopt;
        }
        return fromKeys(makeKeys(*privateKey, &*privateKey));
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

bool RSA::hasPrivateKey() const
{
    return m_keys && m_keys->privateKey.has_value();
}

THBytes RSA::publicKeyDer() const
{
    return m_keys ? m_keys->publicDer : THBytes {};
}

THBytes RSA::privateKeyDer() const
{
    return m_keys ? m_keys->privateDer : THBytes {};
}

std::size_t RSA::modulusLength() const
{
    return m_keys ? m_keys->publicKey.GetModulus().ByteCount() : 0;
}

std::optional<THBytes> RSA::encrypt(THRandomSource& random, THByteView plaintext) const
{
    if (!m_keys) {
        return std::nullopt;
    }
    try {
        const Encryptor& encryptor = *m_keys->encryptor;
        if (plaintext.size() > encryptor.FixedMaxPlaintextLength()) {
            return std::nullopt;
        }
        RNG rng(random);
        THBytes ciphertext(encryptor.FixedCiphertextLength());
        // OAEP tolerates an empty message; give Crypto++ a valid pointer.
        static constexpr CryptoPP::byte none = 0;
        encryptor.Encrypt(rng, plaintext.empty() ? &none : plaintext.data(), plaintext.size(), ciphertext.data());
        return ciphertext;
    } catch (const CryptoPP::Exception&) {
        return std::nullopt;
    }
}

std::optional<THBytes> RSA::decrypt(THRandomSource&, THByteView ciphertext) const
{
    if (!hasPrivateKey()) {
        return std::nullopt;
    }
    // PKCS #1 ciphertexts are exactly the modulus length and below n; a
    // value at or above n would otherwise reach the private operation.
    const std::size_t length = modulusLength();
    if (ciphertext.size() != length
        || CryptoPP::Integer(ciphertext.data(), ciphertext.size()) >= m_keys->publicKey.GetModulus()) {
        return std::nullopt;
    }
    return m_keys->privateOperations->decrypt(ciphertext);
}

std::optional<THBytes> RSA::sign(THRandomSource&, THByteView message) const
{
    if (!hasPrivateKey()) {
        return std::nullopt;
    }
    return m_keys->privateOperations->sign(message);
}

bool RSA::verify(THByteView message, THByteView signature) const
{
    if (!m_keys) {
        return false;
    }
    try {
        const Verifier& verifier = *m_keys->verifier;
        // Exactly k bytes and a representative below n (RSASSA-PKCS1-v1_5
        // step 1 and RSAVP1 step 1), so s + n is not accepted for s.
        if (signature.size() != verifier.SignatureLength()
            || CryptoPP::Integer(signature.data(), signature.size()) >= m_keys->publicKey.GetModulus()) {
            return false;
        }
        static constexpr CryptoPP::byte none = 0;
        return verifier.VerifyMessage(
            message.empty() ? &none : message.data(), message.size(), signature.data(), signature.size());
    } catch (const CryptoPP::Exception&) {
        return false;
    }
}
