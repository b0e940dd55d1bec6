/*
 * Checks RSA signatures over a profile's inner message and the hashname derived from a profile's
 * public key. The fixture signs one fixed JSON text with key A before each signature test, which
 * then repeats the signing or changes one input and expects refusal. The hashname tests stand
 * apart from that fixture: they compare the result with what the core computes for an identity
 * holding the same key.
 */
#include "friends/ZLProfileSignature.h"

#include "THBase64.h"
#include "THIdentity.h"
#include "cipher/THCipherSet2a.h"
#include "crypto/RSA.h"
#include "telehash/CryptoTestRandom.h"
#include "telehash/THFixtureKeys.h"
#include "telehash/THTestContext.h"

#include <gtest/gtest.h>

namespace {

// One key pair in DER form. Both halves are empty when the fixture key did not load, so callers
// test publicDer before using it.
struct ProfileKey
{
    THBytes publicDer;
    THBytes privateDer;
};

ProfileKey profileKey(const std::string& name)
{
    auto key = RSA::fromPrivateKey(fixturePrivateKey2a(name));
    if (!key) {
        return {};
    }
    return { key->publicKeyDer(), key->privateKeyDer() };
}

// The view borrows the text without copying, so the text must outlive the call that reads it.
THByteView bytesOf(std::string_view text)
{
    return THByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const std::string kInner = R"({"zolan":"opened","profile":"p","device":"d","to":"t"})";

class ZLProfileSignatureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        key = profileKey("A");
        other = profileKey("S");
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with empty
        // keys.
        ASSERT_FALSE(key.publicDer.empty() || other.publicDer.empty()) << "fixture keys missing";
        auto signed_ = ZLProfileSignature::sign(random, bytesOf(kInner), key.privateDer);
        ASSERT_TRUE(signed_);
        signature = *signed_;
    }

    CryptoTestRandom random { 3 };
    ProfileKey key;
    ProfileKey other;
    std::string signature;
};

TEST_F(ZLProfileSignatureTest, SignatureIsPaddedBase64OfOneModulusAndVerifies)
{
    auto raw = base64Decode(signature);
    ASSERT_TRUE(raw);
    // 256 bytes are 2048 bits, the full modulus length. In base64 that is 344 characters, the last
    // two being padding.
    EXPECT_EQ(raw->size(), 256u);
    EXPECT_TRUE(ZLProfileSignature::verify(bytesOf(kInner), signature, key.publicDer));
    // PKCS #1 v1.5 is deterministic: blinding never shows in the result.
    CryptoTestRandom otherRandom(99);
    EXPECT_EQ(ZLProfileSignature::sign(otherRandom, bytesOf(kInner), key.privateDer), signature);
}

// Any change to what was signed, to the signature or to the key makes it
// invalid, and malformed input is merely invalid.
TEST_F(ZLProfileSignatureTest, RefusesAlteredOrMalformedInput)
{
    std::string flippedData = kInner;
    // Index 10 is the first letter of "opened": 'o' (0x6f) becomes 'n' (0x6e). The text stays
    // valid JSON of the same length, so only the signature can give the change away.
    flippedData[10] ^= 0x01;
    auto rawSignature = *base64Decode(signature);
    THBytes flippedSignature = rawSignature;
    // Flips the top bit of a byte in the middle and keeps the length at 256, so a length check
    // alone would not catch it.
    flippedSignature[128] ^= 0x80;
    THBytes shortSignature(rawSignature.begin(), rawSignature.end() - 1);
    THBytes longSignature = rawSignature;
    longSignature.push_back(0);
    // The outer DER length now promises one byte more than is present.
    THBytes truncatedKey(key.publicDer.begin(), key.publicDer.end() - 1);

    struct Case
    {
        const char* what;
        std::string data;
        std::string signature;
        THBytes publicKey;
    };
    // Each row spoils one argument and leaves the other two valid, so a refusal can be traced to
    // that argument. The unpadded row drops just one of the two padding characters.
    const std::vector<Case> cases = {
        { "one flipped bit in the data", flippedData, signature, key.publicDer },
        { "a prefix of the data", kInner.substr(0, kInner.size() - 1), signature, key.publicDer },
        { "one flipped bit in the signature", kInner, base64Encode(flippedSignature), key.publicDer },
        { "a signature one byte short", kInner, base64Encode(shortSignature), key.publicDer },
        { "a signature one byte long", kInner, base64Encode(longSignature), key.publicDer },
        { "another profile's key", kInner, signature, other.publicDer },
        { "base64 without padding", kInner, signature.substr(0, signature.size() - 1), key.publicDer },
        { "base64 with a line break", kInner, signature.substr(0, 40) + "\n" + signature.substr(40), key.publicDer },
        { "not base64", kInner, "not a signature!", key.publicDer },
        { "an empty signature", kInner, "", key.publicDer },
        { "a truncated key", kInner, signature, truncatedKey },
        { "the private key as public key", kInner, signature, key.privateDer },
        { "no key", kInner, signature, {} },
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ZLProfileSignature::verify(bytesOf(c.data), c.signature, c.publicKey)) << c.what;
    }
}

TEST_F(ZLProfileSignatureTest, SigningNeedsAPrivateKey)
{
    THBytes truncated(key.privateDer.begin(), key.privateDer.end() - 3);
    // Covers a well-formed key of the wrong kind, a private key cut short and no key at all; each
    // yields an empty result.
    EXPECT_FALSE(ZLProfileSignature::sign(random, bytesOf(kInner), key.publicDer));
    EXPECT_FALSE(ZLProfileSignature::sign(random, bytesOf(kInner), truncated));
    EXPECT_FALSE(ZLProfileSignature::sign(random, bytesOf(kInner), {}));
}

// The profile hashname is the hashname the core gives an identity made from
// the same key, so a profile and a device of the same key share one name.
TEST(ZLProfileHashnameTest, MatchesTheCoresHashnameForTheSameKey)
{
    for (const char* name : { "A", "B", "S", "T" }) {
        ProfileKey key = profileKey(name);
        ASSERT_FALSE(key.publicDer.empty()) << name;
        THTestContext node(1);
        THIdentity identity(*node);
        // The cipher set gets only the public half, so the hashname cannot depend on the private
        // key.
        auto cipherSet = THCipherSet2a::initWithPublicKey(key.publicDer);
        ASSERT_TRUE(cipherSet) << name;
        ASSERT_TRUE(identity.addCipherSet(cipherSet));
        EXPECT_EQ(ZLProfileSignature::profileHashnameForPublicKey(key.publicDer), identity.hashname()) << name;
    }
}

TEST(ZLProfileHashnameTest, RefusesBytesThatAreNotAnRSAPublicKey)
{
    ProfileKey key = profileKey("A");
    ASSERT_FALSE(key.publicDer.empty());
    // A complete key followed by one extra byte: a parser that stops at the end of the DER
    // structure would accept it.
    THBytes trailing = key.publicDer;
    trailing.push_back(0);
    // 0x30 is the DER SEQUENCE tag, so the block of 64 such bytes begins like a key but holds
    // none.
    for (const THBytes& bytes : { THBytes {}, THBytes(64, 0x30),
             THBytes(key.publicDer.begin(), key.publicDer.end() - 1), trailing, key.privateDer }) {
        EXPECT_FALSE(ZLProfileSignature::profileHashnameForPublicKey(bytes));
    }
}

} // namespace
