/*
 * Checks the P-256 key agreement against published vectors, the wire vectors and a second
 * implementation from Crypto++. A pair is made from a private key or a random source, gives out
 * its public key as an uncompressed point, and turns a peer's point into a 32-byte shared secret.
 * Loading a key and agreeing both return an empty result for bad input, so tests check for a value
 * before using it or compare the optional directly. Failure tests start from a valid key or point
 * and change it, or sit right at the edge of the allowed range.
 */
#include "CryptoTestRandom.h"
#include "THHex.h"
#include "THWireVectors.h"
#include "crypto/ECDH.h"

#include <cryptopp/eccrypto.h>
#include <cryptopp/ecp.h>
#include <cryptopp/integer.h>
#include <cryptopp/modarith.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/oids.h>
#include <gtest/gtest.h>

namespace {

// RFC 5903 section 8.1, the 256-bit random ECP group example.
constexpr const char* kI = "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433";
// Public points are written as 04, then 32 bytes of X and 32 bytes of Y: 65 bytes or 130 hex
// digits.
constexpr const char* kGi = "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
                            "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3";
constexpr const char* kR = "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53";
constexpr const char* kGr = "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
                            "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab";
// The shared secret is only the X coordinate of the agreed point, so it has 32 bytes and no
// prefix.
constexpr const char* kGirX = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";

// Field prime p, group order n and coefficient b of the curve y^2 = x^3 - 3x + b. Coordinates must
// be below p, private scalars from 1 to n - 1.
constexpr const char* kP = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";
constexpr const char* kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr const char* kB = "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b";

TEST(CryptoECDH, MatchesRfc5903)
{
    auto initiator = ECDH::fromPrivateKey(dataFromHexString(kI));
    auto responder = ECDH::fromPrivateKey(dataFromHexString(kR));
    ASSERT_TRUE(initiator);
    ASSERT_TRUE(responder);
    EXPECT_EQ(hexString(initiator->publicKey()), kGi);
    EXPECT_EQ(hexString(responder->publicKey()), kGr);
    EXPECT_EQ(hexString(initiator->privateKey()), kI);

    auto fromInitiator = initiator->agree(dataFromHexString(kGr));
    auto fromResponder = responder->agree(dataFromHexString(kGi));
    ASSERT_TRUE(fromInitiator);
    ASSERT_TRUE(fromResponder);
    EXPECT_EQ(hexString(*fromInitiator), kGirX);
    EXPECT_EQ(hexString(*fromResponder), kGirX);
}

// The two ephemeral keys of the cs2a vectors give their shared secret Z.
TEST(CryptoECDH, MatchesTheWireVectorSharedSecret)
{
    auto senderPrivate = THWireVectors::hex("/cs2a/openFromAtoB/senderEphemeralPrivateKeyHex");
    auto senderPublic = THWireVectors::hex("/cs2a/openFromAtoB/senderEphemeralPublicKeyHex");
    auto receiverPrivate = THWireVectors::hex("/cs2a/answer/receiverEphemeralPrivateKeyHex");
    auto receiverPublic = THWireVectors::hex("/cs2a/answer/receiverEphemeralPublicKeyHex");
    auto z = THWireVectors::hex("/cs2a/lineKeys/sharedSecretZ");
    // All five must be present before any is dereferenced below; the path tells where the vectors
    // were looked for.
    ASSERT_TRUE(senderPrivate && senderPublic && receiverPrivate && receiverPublic && z) << THWireVectors::path();

    auto sender = ECDH::fromPrivateKey(*senderPrivate);
    auto receiver = ECDH::fromPrivateKey(*receiverPrivate);
    ASSERT_TRUE(sender && receiver);
    EXPECT_EQ(sender->publicKey(), *senderPublic);
    EXPECT_EQ(receiver->publicKey(), *receiverPublic);
    // Compares the optional with a plain value, so a refused agreement fails the check instead of
    // being dereferenced.
    EXPECT_EQ(sender->agree(*receiverPublic), *z);
    EXPECT_EQ(receiver->agree(*senderPublic), *z);
}

TEST(CryptoECDH, GeneratedPairsAgreeAndReplayFromTheSeed)
{
    for (std::uint64_t seed : { 1u, 2u, 77u }) {
        CryptoTestRandom random(seed);
        ECDH a = ECDH::generate(random);
        ECDH b = ECDH::generate(random);
        ASSERT_EQ(a.publicKey().size(), ECDH::publicKeyLength) << seed;
        EXPECT_EQ(a.publicKey()[0], 0x04);
        EXPECT_NE(a.privateKey(), b.privateKey());
        auto ab = a.agree(b.publicKey());
        auto ba = b.agree(a.publicKey());
        ASSERT_TRUE(ab && ba) << seed;
        EXPECT_EQ(ab->size(), ECDH::sharedLength);
        EXPECT_EQ(*ab, *ba);

        // A fresh source with the same seed repeats the first draw, which made pair a.
        CryptoTestRandom replay(seed);
        EXPECT_EQ(ECDH::generate(replay).privateKey(), a.privateKey()) << seed;
        auto reloaded = ECDH::fromPrivateKey(a.privateKey());
        ASSERT_TRUE(reloaded);
        EXPECT_EQ(reloaded->publicKey(), a.publicKey());
    }
}

// A source stuck at one value still yields a valid scalar (no redraw loop).
TEST(CryptoECDH, GenerateCopesWithADegenerateSource)
{
    struct Constant final : THRandomSource
    {
        std::uint8_t value;
        explicit Constant(std::uint8_t v)
            : value(v)
        {
        }
        void fill(std::uint8_t* out, std::size_t length) override { std::fill(out, out + length, value); }
    };
    // Read as a 32-byte scalar, all zeros is below 1 and all 0xff is above n - 1. Neither can
    // serve as a key as it stands, and drawing again from this source would give the same bytes
    // forever.
    for (std::uint8_t value : { 0x00, 0xff }) {
        Constant source(value);
        ECDH pair = ECDH::generate(source);
        auto other = ECDH::fromPrivateKey(dataFromHexString(kR));
        ASSERT_TRUE(other);
        EXPECT_EQ(pair.agree(other->publicKey()), other->agree(pair.publicKey()));
    }
}

std::string hex32(const CryptoPP::Integer& value)
{
    THBytes bytes(32);
    // Encode fills the whole buffer and pads with leading zeros. Values must stay below 2^256, as
    // higher bytes would be cut off.
    value.Encode(bytes.data(), bytes.size());
    return hexString(bytes);
}

CryptoPP::Integer integer(const char* hex)
{
    const THBytes bytes = dataFromHexString(hex);
    return CryptoPP::Integer(bytes.data(), bytes.size());
}

// A valid point (x, y) with x small enough that x + p still fits in 32 bytes:
// the same point with a non-reduced x coordinate.
std::string pointWithUnreducedX()
{
    const CryptoPP::Integer p = integer(kP);
    const CryptoPP::Integer b = integer(kB);
    const CryptoPP::ModularArithmetic field(p);
    // Needs no upper limit: about half of all x values have a point on the curve, so the search
    // ends after a few steps.
    for (CryptoPP::Integer x = CryptoPP::Integer::One();; ++x) {
        const CryptoPP::Integer rhs = field.Add(field.Subtract(field.Exponentiate(x, 3), field.Multiply(3, x)), b);
        // A Jacobi symbol of 1 means that rhs is a nonzero square, so a matching y exists.
        if (CryptoPP::Jacobi(rhs, p) != 1) {
            continue;
        }
        // For such a prime this power is a square root of a square. With p = 7 and rhs = 2: 2^((7
        // + 1) / 4) = 4, and 4 * 4 = 16 = 2 mod 7.
        const CryptoPP::Integer y = field.Exponentiate(rhs, (p + 1) / 4); // p = 3 mod 4
        if (field.Square(y) != rhs) {
            continue;
        }
        // The sum is left unreduced on purpose. It fits because 2^256 - p is close to 2^224, far
        // above the small x found here.
        return "04" + hex32(x + p) + hex32(y);
    }
}

// A second, independent P-256 implementation as the reference. The scalars
// include small ones whose public point, or whose agreed point, has an x
// coordinate below 2^248: those must still come out as 32 bytes with a
// leading zero, as the wire expects, not shortened.
struct ReferenceCase
{
    const char* name;
    // Both scalars must be nonzero; any other 64-bit value is far below the group order and thus a
    // valid private key.
    std::uint64_t own;
    std::uint64_t peer;
};

class CryptoECDHReferenceTest : public ::testing::TestWithParam<ReferenceCase>
{
};

std::string referencePoint(const CryptoPP::ECP::Point& point)
{
    return "04" + hex32(point.x) + hex32(point.y);
}

TEST_P(CryptoECDHReferenceTest, MatchesAnIndependentImplementation)
{
    const CryptoPP::DL_GroupParameters_EC<CryptoPP::ECP> reference(CryptoPP::ASN1::secp256r1());
    const CryptoPP::Integer own(CryptoPP::Integer::POSITIVE, static_cast<CryptoPP::lword>(GetParam().own));
    const CryptoPP::Integer peer(CryptoPP::Integer::POSITIVE, static_cast<CryptoPP::lword>(GetParam().peer));
    auto ownPair = ECDH::fromPrivateKey(dataFromHexString(hex32(own)));
    ASSERT_TRUE(ownPair);
    EXPECT_EQ(hexString(ownPair->publicKey()), referencePoint(reference.ExponentiateBase(own)));
    const std::string peerPoint = referencePoint(reference.ExponentiateBase(peer));
    auto shared = ownPair->agree(dataFromHexString(peerPoint));
    ASSERT_TRUE(shared);
    // own * (peer * G) equals (own * peer) * G, so the reference needs only one multiplication of
    // the base point. For 119 and 7 that is 833 * G. The Integer product cannot overflow, even for
    // the two 64-bit scalars.
    EXPECT_EQ(hexString(*shared), hex32(reference.ExponentiateBase(own * peer).x));
}

INSTANTIATE_TEST_SUITE_P(Table, CryptoECDHReferenceTest,
    ::testing::Values(ReferenceCase { "one", 1, 2 }, ReferenceCase { "publicXWithLeadingZeroByte", 379, 5 },
        ReferenceCase { "sharedXWithLeadingZeroByte", 119, 7 },
        ReferenceCase { "large", 0xfedcba9876543210ull, 0x0123456789abcdefull }),
    [](const auto& info) { return std::string(info.param.name); });

struct BadPoint
{
    const char* name;
    std::string hex;
};

std::vector<BadPoint> badPoints()
{
    const std::string gr = kGr;
    // Changes only the last digit of Y, here from b to 0, so the encoding stays well formed and
    // just the curve equation fails.
    std::string offCurve = gr;
    offCurve.back() = offCurve.back() == '0' ? '1' : '0';
    // In the hex text the prefix takes digits 0 and 1, X starts at 2 and Y at 66. The
    // compressedForm entry is a correct short encoding of the same point, as its Y is odd; it is
    // refused for its form alone. The unreducedX entry satisfies the equation modulo p, so only a
    // range check on X can catch it.
    return {
        { "empty", "" },
        { "prefixOnly", "04" },
        { "infinityByte", "00" },
        { "infinityPadded", "00" + std::string(128, '0') },
        { "allZeroCoordinates", "04" + std::string(128, '0') },
        { "coordinatesWithoutPrefix", gr.substr(2) },
        { "compressedPrefix02", "02" + gr.substr(2) },
        { "compressedPrefix03", "03" + gr.substr(2) },
        { "hybridPrefix06", "06" + gr.substr(2) },
        { "compressedForm", "03" + gr.substr(2, 64) },
        { "trailingByte", gr + "00" },
        { "truncated", gr.substr(0, gr.size() - 2) },
        { "offCurve", offCurve },
        { "xEqualsP", "04" + std::string(kP) + gr.substr(66) },
        { "unreducedX", pointWithUnreducedX() },
    };
}

class CryptoECDHBadPointTest : public ::testing::TestWithParam<BadPoint>
{
};

TEST_P(CryptoECDHBadPointTest, RefusesThePeerPoint)
{
    // A key known to work, so that a refusal below can only come from the peer's point.
    auto own = ECDH::fromPrivateKey(dataFromHexString(kI));
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->agree(dataFromHexString(GetParam().hex)).has_value()) << GetParam().hex;
}

// gtest builds the table while registering the tests, before any of them runs.
INSTANTIATE_TEST_SUITE_P(Table, CryptoECDHBadPointTest, ::testing::ValuesIn(badPoints()),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CryptoECDH, RefusesPrivateScalarsOutsideTheGroup)
{
    const CryptoPP::Integer n = integer(kN);
    // Zero, n and everything above n are refused rather than reduced modulo n, which would
    // silently give a different key.
    EXPECT_FALSE(ECDH::fromPrivateKey(THBytes(32, 0)));
    EXPECT_FALSE(ECDH::fromPrivateKey(dataFromHexString(kN)));
    EXPECT_FALSE(ECDH::fromPrivateKey(dataFromHexString(hex32(n + 1))));
    EXPECT_FALSE(ECDH::fromPrivateKey(THBytes(32, 0xff)));
    // The length must be exactly 32 bytes; shorter input is not padded and longer input is not
    // cut.
    EXPECT_FALSE(ECDH::fromPrivateKey(THBytes(31, 1)));
    EXPECT_FALSE(ECDH::fromPrivateKey(THBytes(33, 1)));
    // The two ends of the valid range, n - 1 and 1, must both be accepted.
    EXPECT_TRUE(ECDH::fromPrivateKey(dataFromHexString(hex32(n - 1))));
    EXPECT_TRUE(ECDH::fromPrivateKey(dataFromHexString(hex32(CryptoPP::Integer::One()))));
}

} // namespace
