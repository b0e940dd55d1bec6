/*
 * Tests RSA key loading, OAEP encryption, PKCS #1 v1.5 signatures and key generation, and uses
 * them with GCM and SHA-256 to open a published packet. Good keys come from the wire vectors. Bad
 * ones are built with Crypto++ directly, so the class under test doesn't shape its own inputs, and
 * they feed two tables that gtest reads when it registers the tests. CryptoTestRandom is seeded
 * with a constant in each place, which lets a run be repeated. A refused operation gives an empty
 * result or false.
 */
#include "CryptoTestRandom.h"
#include "THHex.h"
#include "THWireVectors.h"
#include "crypto/GCMAES256.h"
#include "crypto/RNG.h"
#include "crypto/RSA.h"
#include "crypto/SHA256.h"

#include <cryptopp/nbtheory.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <gtest/gtest.h>

namespace {

// Either all three fields are filled or all are empty. The fingerprint is the SHA-256 of publicDer
// as hex text.
struct VectorKey
{
    THBytes publicDer;
    THBytes privateDer;
    std::string fingerprint;
};

// Fills the key only when all three lookups succeed, so callers can test a single field for
// emptiness to learn whether the vectors were found.
VectorKey vectorKey(const std::string& name)
{
    VectorKey key;
    auto publicDer = THWireVectors::base64("/cs2a/" + name + "/keys/2a");
    auto privateDer = THWireVectors::base64("/cs2a/" + name + "/privateKeyPkcs8");
    auto fingerprint = THWireVectors::text("/cs2a/" + name + "/parts/2a");
    if (publicDer && privateDer && fingerprint) {
        key = { *publicDer, *privateDer, *fingerprint };
    }
    return key;
}

class CryptoRSAVectorKeyTest : public ::testing::TestWithParam<const char*>
{
};

// The vector keys (A with exponent 17, B with 65537) load from both
// encodings, re-encode to the same bytes, and give the published fingerprint.
TEST_P(CryptoRSAVectorKeyTest, LoadsAndReencodesIdentically)
{
    const VectorKey key = vectorKey(GetParam());
    ASSERT_FALSE(key.publicDer.empty()) << "vectors missing: " << THWireVectors::path();
    CryptoTestRandom random(5);

    auto publicOnly = RSA::fromPublicKey(key.publicDer);
    ASSERT_TRUE(publicOnly);
    EXPECT_FALSE(publicOnly->hasPrivateKey());
    EXPECT_EQ(publicOnly->publicKeyDer(), key.publicDer);
    // Asking a public-only key for its private encoding gives empty bytes.
    EXPECT_TRUE(publicOnly->privateKeyDer().empty());
    // Counted in bytes: 2048 / 8 = 256.
    EXPECT_EQ(publicOnly->modulusLength(), 256u);
    // The fingerprint is taken over the DER bytes, so an encoding that differs in a single byte
    // would give the same key another identity.
    EXPECT_EQ(hexString(SHA256::hash(publicOnly->publicKeyDer())), key.fingerprint);

    auto withPrivate = RSA::fromPrivateKey(key.privateDer);
    // The overload with a random source must agree with the plain one on good keys; the tables
    // further down check that both refuse bad ones.
    auto thorough = RSA::fromPrivateKey(key.privateDer, random);
    ASSERT_TRUE(withPrivate);
    ASSERT_TRUE(thorough);
    for (const RSA* pair : { &*withPrivate, &*thorough }) {
        EXPECT_TRUE(pair->hasPrivateKey());
        EXPECT_EQ(pair->publicKeyDer(), key.publicDer);
        EXPECT_EQ(pair->privateKeyDer(), key.privateDer);
    }
}

TEST_P(CryptoRSAVectorKeyTest, EncryptsSignsAndRefusesWrongInputs)
{
    const VectorKey key = vectorKey(GetParam());
    // The other vector key plays the wrong recipient and the wrong signer.
    const VectorKey other = vectorKey(std::string(GetParam()) == "A" ? "B" : "A");
    ASSERT_FALSE(key.publicDer.empty() || other.publicDer.empty());
    CryptoTestRandom random(9);
    auto publicOnly = RSA::fromPublicKey(key.publicDer);
    auto pair = RSA::fromPrivateKey(key.privateDer);
    auto otherPair = RSA::fromPrivateKey(other.privateDer);
    ASSERT_TRUE(publicOnly && pair && otherPair);

    // OAEP-SHA1 carries at most k - 2*20 - 2 = 214 bytes.
    for (std::size_t length : { 0, 1, 64, 214 }) {
        THBytes message(length);
        random.fill(message.data(), message.size());
        auto ciphertext = publicOnly->encrypt(random, message);
        ASSERT_TRUE(ciphertext) << length;
        EXPECT_EQ(ciphertext->size(), 256u);
        // The result is compared while still wrapped, so a refusal fails the check as well. For
        // length 0 this tells an empty message from no message.
        EXPECT_EQ(pair->decrypt(random, *ciphertext), message) << length;
        EXPECT_FALSE(otherPair->decrypt(random, *ciphertext)) << length;
        THBytes flipped = *ciphertext;
        // One changed bit gives an unrelated number after the private-key operation, so the OAEP
        // check fails; no damaged message may come back.
        flipped[100] ^= 0x04;
        EXPECT_FALSE(pair->decrypt(random, flipped)) << length;
    }
    EXPECT_FALSE(publicOnly->encrypt(random, THBytes(215, 1)));
    // The inner call is within the 214-byte limit and yields a ciphertext; what must fail is
    // decrypting it without the private key.
    EXPECT_FALSE(publicOnly->decrypt(random, *publicOnly->encrypt(random, THBytes(64, 1))));

    // Random blocks: most are at or above n, the rest fail OAEP decoding.
    for (int i = 0; i < 8; ++i) {
        THBytes junk(256);
        random.fill(junk.data(), junk.size());
        EXPECT_FALSE(pair->decrypt(random, junk)) << i;
    }
    // A ciphertext has to be exactly as long as the modulus, so 255, 257 and 0 bytes are refused.
    EXPECT_FALSE(pair->decrypt(random, THBytes(255, 1)));
    EXPECT_FALSE(pair->decrypt(random, THBytes(257, 1)));
    EXPECT_FALSE(pair->decrypt(random, THBytes {}));
    // The length is right, but as a number this is 2^2048 - 1, which is not below a 2048-bit
    // modulus.
    EXPECT_FALSE(pair->decrypt(random, THBytes(256, 0xff)));

    const THBytes message = thBytes("inner ciphertext and tag");
    auto signature = pair->sign(random, message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(publicOnly->verify(message, *signature));
    EXPECT_TRUE(pair->verify(message, *signature));
    EXPECT_FALSE(publicOnly->verify(thBytes("inner ciphertext and tah"), *signature));
    EXPECT_FALSE(otherPair->verify(message, *signature));
    THBytes bad = *signature;
    bad[17] ^= 0x01;
    EXPECT_FALSE(publicOnly->verify(message, bad));
    EXPECT_FALSE(publicOnly->verify(message, THByteView(*signature).first(255)));
    // With a zero in front the signature is the same number in 257 bytes. Verification must check
    // the length too, or one signature would have several accepted forms.
    THBytes padded = { 0 };
    padded.insert(padded.end(), signature->begin(), signature->end());
    EXPECT_FALSE(publicOnly->verify(message, padded));
    EXPECT_FALSE(publicOnly->verify(message, THBytes(256, 0xff)));
    EXPECT_FALSE(publicOnly->verify(message, THBytes {}));
    EXPECT_FALSE(publicOnly->sign(random, message));

    // PKCS #1 v1.5 signatures are deterministic: the blinding must not show.
    EXPECT_EQ(pair->sign(random, message), signature);
    // An empty message is signed like another, since the signature covers its hash.
    auto empty = pair->sign(random, THBytes {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(publicOnly->verify(THBytes {}, *empty));
}

INSTANTIATE_TEST_SUITE_P(Vectors, CryptoRSAVectorKeyTest, ::testing::Values("A", "B"));

// The primitives of the published open from A to B, taken apart by hand: B's
// OAEP decryption recovers A's ephemeral key, the 4-byte-tag GCM block
// yields a signature that A's key verifies over the inner ciphertext, and the
// inner packet decrypts under SHA-256 of the ephemeral key.
TEST(CryptoRSA, TakesApartThePublishedOpen)
{
    auto datagram = THWireVectors::hex("/cs2a/openFromAtoB/datagramHex");
    auto ephemeral = THWireVectors::hex("/cs2a/openFromAtoB/senderEphemeralPublicKeyHex");
    auto lineId = THWireVectors::text("/cs2a/openFromAtoB/expectInner/line");
    auto iv = THWireVectors::hex("/cs2a/openFromAtoB/ivOpen");
    const VectorKey a = vectorKey("A");
    const VectorKey b = vectorKey("B");
    ASSERT_TRUE(datagram && ephemeral && lineId && iv && !a.publicDer.empty() && !b.privateDer.empty());
    // 533 = 1 type byte + 256 OAEP block + 256 encrypted signature + 4 signature tag + 16 inner
    // tag. Requiring more than that leaves at least one byte of inner ciphertext and keeps the
    // slices below within the body.
    ASSERT_GT(datagram->size(), 2u + 533u);
    const THByteView body = THByteView(*datagram).subspan(2);
    ASSERT_EQ(body[0], 0x2a);

    CryptoTestRandom random(3);
    auto receiver = RSA::fromPrivateKey(b.privateDer);
    auto sender = RSA::fromPublicKey(a.publicDer);
    ASSERT_TRUE(receiver && sender);

    auto d = receiver->decrypt(random, body.subspan(1, 256));
    ASSERT_TRUE(d);
    // The vector's ephemeral key has one more leading byte than the encrypted block carries, so it
    // is skipped before comparing.
    EXPECT_EQ(hexString(*d), hexString(THByteView(*ephemeral).subspan(1)));

    // 517 = 1 + 256 + 256 + 4, so this is the inner ciphertext followed by its own 16-byte tag.
    const THByteView inner = body.subspan(517);
    GCMAES256Decryptor innerKey(SHA256::hash(*d));
    auto innerPacket = innerKey.decrypt(*iv, inner.first(inner.size() - 16), inner.last(16));
    ASSERT_TRUE(innerPacket);
    const std::string innerText = thString(*innerPacket);
    EXPECT_NE(innerText.find(*lineId), std::string::npos);

    // The signature key hashes the ephemeral key followed by the line id's bytes, while the inner
    // key hashes the ephemeral key alone. The two keys differ, which is what lets both blocks use
    // the same IV. The encrypted signature is at 257 to 512 and its tag at 513 to 516.
    GCMAES256Decryptor signatureKey(SHA256::hash(*d, dataFromHexString(*lineId)));
    auto signature = signatureKey.decrypt(*iv, body.subspan(257, 256), body.subspan(513, 4));
    ASSERT_TRUE(signature);
    // The signature covers the inner block as sent, with the GCM tag, and not the decrypted
    // packet.
    EXPECT_TRUE(sender->verify(inner, *signature));
    THBytes otherInner(inner.begin(), inner.end());
    otherInner[0] ^= 1;
    EXPECT_FALSE(sender->verify(otherInner, *signature));
}

// Crypto++ takes n and e here without checking them, which is how the table below can encode an
// even modulus or an exponent of 1. The result is a SubjectPublicKeyInfo.
THBytes encodePublic(const CryptoPP::Integer& n, const CryptoPP::Integer& e)
{
    CryptoPP::RSAFunction key;
    key.Initialize(n, e);
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    THBytes der(static_cast<std::size_t>(queue.MaxRetrievable()));
    queue.Get(der.data(), der.size());
    return der;
}

// Writes the PKCS #8 form with the numbers as they stand, so a key whose parts don't fit together
// is encoded unchanged.
THBytes encodePrivate(const CryptoPP::InvertibleRSAFunction& key)
{
    CryptoPP::ByteQueue queue;
    key.DEREncode(queue);
    THBytes der(static_cast<std::size_t>(queue.MaxRetrievable()));
    queue.Get(der.data(), der.size());
    return der;
}

// Crypto++ throws on malformed DER. Callers pass only a vector key that they have found to be
// non-empty.
CryptoPP::InvertibleRSAFunction decodePrivate(const THBytes& der)
{
    CryptoPP::InvertibleRSAFunction key;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    key.BERDecode(source);
    return key;
}

// The name is the test's suffix, and IsRefused also picks out one case by it, so renaming
// privateKeyInfo means changing that test.
struct BadKey
{
    const char* name;
    THBytes der;
};

// Runs while gtest registers tests, before a test body could report an error, so missing vectors
// give an empty table.
std::vector<BadKey> badPublicKeys()
{
    const VectorKey a = vectorKey("A");
    if (a.publicDer.empty()) {
        return {};
    }
    const auto privateKey = decodePrivate(a.privateDer);
    const CryptoPP::Integer n = privateKey.GetModulus();
    CryptoTestRandom random(11);
    THBytes junk(294);
    random.fill(junk.data(), junk.size());
    THBytes trailing = a.publicDer;
    trailing.push_back(0);
    // A properly generated key, so that its 768 bits are the only thing wrong with it.
    CryptoPP::InvertibleRSAFunction small;
    RNG rng(random);
    small.Initialize(rng, 768, 17);
    // 2^4100 + 1 is odd and 4101 bits long, so a parity check passes and the size has to be what
    // is refused.
    CryptoPP::Integer huge = CryptoPP::Integer::Power2(4100) + 1;
    // The number cases aim at one fault each. As n is odd, n + 1 is even while n + 2 is an odd
    // exponent that is merely too large. 2^100 + 1 is odd and below n, so it needs a limit on the
    // exponent itself. The trailing byte follows a complete key, so the loader has to check that
    // all input was used.
    return {
        { "empty", {} },
        { "junk", junk },
        { "truncated", THBytes(a.publicDer.begin(), a.publicDer.end() - 1) },
        { "trailingByte", trailing },
        { "privateKeyInfo", a.privateDer },
        { "evenModulus", encodePublic(n + 1, 17) },
        { "evenExponent", encodePublic(n, 65536) },
        { "exponentOne", encodePublic(n, 1) },
        { "exponentAboveModulus", encodePublic(n, n + 2) },
        { "hugeExponent", encodePublic(n, CryptoPP::Integer::Power2(100) + 1) },
        { "smallModulus", encodePublic(small.GetModulus(), 17) },
        { "hugeModulus", encodePublic(huge, 17) },
    };
}

class CryptoRSABadPublicKeyTest : public ::testing::TestWithParam<BadKey>
{
};

TEST_P(CryptoRSABadPublicKeyTest, IsRefused)
{
    EXPECT_FALSE(RSA::fromPublicKey(GetParam().der));
    if (std::string(GetParam().name) == "privateKeyInfo") {
        return; // a good private key, only in the wrong place
    }
    CryptoTestRandom random(1);
    // The remaining entries are no PKCS #8 keys either, so both private loaders must refuse them.
    EXPECT_FALSE(RSA::fromPrivateKey(GetParam().der));
    EXPECT_FALSE(RSA::fromPrivateKey(GetParam().der, random));
}

INSTANTIATE_TEST_SUITE_P(Table, CryptoRSABadPublicKeyTest, ::testing::ValuesIn(badPublicKeys()),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<BadKey> badPrivateKeys()
{
    const VectorKey b = vectorKey("B");
    if (b.privateDer.empty()) {
        return {};
    }
    const auto good = decodePrivate(b.privateDer);
    std::vector<BadKey> cases;

    // The coefficient u must satisfy u * q = 1 mod p. Adding 1 breaks this and leaves n, e, d and
    // the primes intact.
    auto wrongU = good;
    wrongU.SetMultiplicativeInverseOfPrime2ModPrime1(good.GetMultiplicativeInverseOfPrime2ModPrime1() + 1);
    cases.push_back({ "wrongCrtCoefficient", encodePrivate(wrongU) });

    // Adding 2 keeps d odd, so a parity check can't find it; only testing e * d against the primes
    // does.
    auto wrongD = good;
    wrongD.SetPrivateExponent(good.GetPrivateExponent() + 2);
    cases.push_back({ "wrongPrivateExponent", encodePrivate(wrongD) });

    // Every CRT relation holds, but the second "prime" is composite
    // (3 * q): only a primality test catches it.
    const CryptoPP::Integer& e = good.GetPublicExponent();
    const CryptoPP::Integer p = good.GetPrime1();
    const CryptoPP::Integer r = good.GetPrime2() * 3;
    // In small numbers, p = 11 and r = 15 give lambda = lcm(10, 14) = 70. With e = 3, d is 47,
    // since 141 = 2 * 70 + 1. The reduced exponents are 7 and 5 and the coefficient is 3, as 15 *
    // 3 = 45 = 1 mod 11. All fit, though 15 is no prime.
    const CryptoPP::Integer lambda = CryptoPP::LCM(p - 1, r - 1);
    CryptoPP::InvertibleRSAFunction composite;
    const CryptoPP::Integer d = e.InverseMod(lambda);
    composite.Initialize(p * r, e, d, p, r, d % (p - 1), d % (r - 1), r.InverseMod(p));
    cases.push_back({ "compositeFactor", encodePrivate(composite) });

    THBytes trailing = b.privateDer;
    trailing.push_back(0);
    cases.push_back({ "trailingByte", trailing });
    cases.push_back({ "truncated", THBytes(b.privateDer.begin(), b.privateDer.end() - 1) });
    cases.push_back({ "subjectPublicKeyInfo", b.publicDer });
    return cases;
}

class CryptoRSABadPrivateKeyTest : public ::testing::TestWithParam<BadKey>
{
};

// Because of compositeFactor, even the call without a random source has to notice a factor that
// isn't prime.
TEST_P(CryptoRSABadPrivateKeyTest, IsRefusedAtBothLevels)
{
    CryptoTestRandom random(2);
    EXPECT_FALSE(RSA::fromPrivateKey(GetParam().der));
    EXPECT_FALSE(RSA::fromPrivateKey(GetParam().der, random));
}

INSTANTIATE_TEST_SUITE_P(Table, CryptoRSABadPrivateKeyTest, ::testing::ValuesIn(badPrivateKeys()),
    [](const auto& info) { return std::string(info.param.name); });

// One 2048-bit generation (slow under sanitizers, so only one): exponent 17,
// usable, round-trips through its encodings, and replays from the seed.
TEST(CryptoRSA, GeneratesAUsableKeyPairFromTheSeed)
{
    CryptoTestRandom random(2024);
    auto pair = RSA::generate(random);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->modulusLength(), 256u);
    EXPECT_TRUE(pair->hasPrivateKey());

    const THBytes der = pair->publicKeyDer();
    // Decoded by Crypto++, which gives a view of the exponent and the exact bit count that doesn't
    // depend on the class under test.
    CryptoPP::RSAFunction decoded;
    CryptoPP::ArraySource source(der.data(), der.size(), true);
    decoded.BERDecode(source);
    EXPECT_EQ(decoded.GetPublicExponent(), CryptoPP::Integer(17));
    EXPECT_EQ(decoded.GetModulus().BitCount(), 2048u);

    auto reloaded = RSA::fromPrivateKey(pair->privateKeyDer(), random);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->publicKeyDer(), der);
    auto peer = RSA::fromPublicKey(der);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->publicKeyDer(), der);

    auto signature = reloaded->sign(random, thBytes("open"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(peer->verify(thBytes("open"), *signature));
    // The generated pair decrypts what the reloaded public key encrypted, so both sides of the
    // round trip are used.
    auto ciphertext = peer->encrypt(random, THBytes(64, 7));
    ASSERT_TRUE(ciphertext);
    EXPECT_EQ(pair->decrypt(random, *ciphertext), THBytes(64, 7));

    // Copies share the key: a copy outlives the original.
    RSA copy = *pair;
    // Destroys the original, so only copy can be used from here on.
    pair.reset();
    EXPECT_TRUE(copy.verify(thBytes("open"), *signature));

    // The first source has already been drawn from, so a replay needs new ones with the same seed.
    // 1024 bits keeps the two extra runs short, and the private encoding is compared because it
    // holds the primes.
    CryptoTestRandom replay(2024);
    auto again = RSA::generate(replay, 1024);
    ASSERT_TRUE(again);
    CryptoTestRandom replay2(2024);
    EXPECT_EQ(RSA::generate(replay2, 1024)->privateKeyDer(), again->privateKeyDer());
}

TEST(CryptoRSA, RefusesUnusableGenerationParameters)
{
    CryptoTestRandom random(4);
    EXPECT_FALSE(RSA::generate(random, 512));
    EXPECT_FALSE(RSA::generate(random, 8192));
    // An even exponent has no inverse modulo the even p - 1, and an exponent of 1 would leave the
    // message unchanged.
    EXPECT_FALSE(RSA::generate(random, 2048, 16));
    EXPECT_FALSE(RSA::generate(random, 2048, 1));
}

} // namespace
