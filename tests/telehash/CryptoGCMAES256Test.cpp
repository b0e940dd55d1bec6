/*
 * Checks AES-256-GCM against published vectors, then against its own output for what the vectors
 * leave open: one keyed object serving many messages, shortened tags, altered input and refused
 * arguments. Each table row is turned from hex into bytes, run through both encrypting calls and
 * the decryptor, and compared again as hex text. An encryptor or decryptor takes the key when it
 * is built and the IV with each call. Failure shows as a false or empty result, so the tests look
 * at that before they use any output.
 */
#include "THHex.h"
#include "crypto/GCMAES256.h"

#include <gtest/gtest.h>

namespace {

struct GcmVector
{
    // Becomes the suffix of the gtest name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// AES-256, no associated data. Test cases 13-15 of the GCM submission to NIST
// (McGrew and Viega, 96-bit IVs); Wycheproof aes_gcm_test.json tcId 200, 203,
// 204 (128-bit IVs, the wire's length) and 210 (160-bit IV).
const GcmVector kVectors[] = {
    { "gcmCase13EmptyPlaintext", "0000000000000000000000000000000000000000000000000000000000000000",
        "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b" },
    { "gcmCase14OneBlock", "0000000000000000000000000000000000000000000000000000000000000000",
        "000000000000000000000000", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
        "d0d1c8a799996bf0265b98b5d48ab919" },
    { "gcmCase15FourBlocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
        "cafebabefacedbaddecaf888",
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57"
        "ba637b391aafd255",
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0a"
        "bcc9f662898015ad",
        "b094dac5d93471bdec1a502270e3cc6c" },
    { "wycheproof200Iv16Empty", "b4cd11db0b3e0b9b34eafd9fe027746976379155e76116afde1b96d21298e34f",
        "00c49f4ebb07393f07ebc3825f7b0830", "", "", "306fe8c9645cc849823e333a685b90b2" },
    { "wycheproof203Iv16OneBlock", "e7f7a48df99edd92b81f508618aa96526b279debd9ddb292d385ddbae80b2259",
        "7ee376910f08f497aa6c3aa7113697fd", "5e51dbbb861b5ec60751c0996e00527f", "469478d448f7e97d755541aa09ad95b0",
        "254ada5cf662d90c5e11b2bd9c4db4c4" },
    { "wycheproof204Iv16TwoBlocks", "4f84782bfbb64a973c3de3dcfa3430367fd68bc0b4c3b31e5d7c8141ba3e6a67",
        "5d1bde6fa0994b33efd8f23f531248a7", "78cb6650a1908a842101ea85804fed00cc56fbdafafba0ef4d1ca607dcae57b6",
        "cb960201fa5ad41d41d1c2c8037c71d52b72e76b16b589d71b976627c9734c9d", "8dfce16467c3a6ebb3e7242c9a551962" },
    { "wycheproof210Iv20", "849b3e6b8cdd85bdcfb8eb701aa5522ae2340fbe5214e389622cef76979225c4",
        "0f9d6ed7eef362dfa4a7dfa5c0f74c5b27bd4ebf", "8c5564e53051c0de273199b4", "c1d76233e8c5042e92bf8d32",
        "7cf036d235d3b2dd349a8c804b65144a" },
};

class CryptoGCMVectorTest : public ::testing::TestWithParam<GcmVector>
{
};

TEST_P(CryptoGCMVectorTest, EncryptsAndDecryptsThePublishedVector)
{
    const auto& v = GetParam();
    const THBytes key = dataFromHexString(v.key);
    const THBytes iv = dataFromHexString(v.iv);
    const THBytes plaintext = dataFromHexString(v.plaintext);

    GCMAES256Encryptor encryptor(key);
    ASSERT_TRUE(encryptor.valid());
    THBytes ciphertext, tag;
    ASSERT_TRUE(encryptor.encrypt(iv, plaintext, 16, ciphertext, tag));
    // The comparison is between strings, so table entries have to use the same letter case as
    // hexString.
    EXPECT_EQ(hexString(ciphertext), v.ciphertext);
    EXPECT_EQ(hexString(tag), v.tag);

    // The appending call must keep what the buffer already holds and add the ciphertext, then the
    // tag. For wycheproof210Iv20 that is 6 + 12 + 16 = 34 bytes.
    THBytes framed = thBytes("prefix");
    ASSERT_TRUE(encryptor.encryptAppend(iv, plaintext, 16, framed));
    EXPECT_EQ(hexString(framed), hexString(thBytes("prefix")) + v.ciphertext + v.tag);

    // Decryption starts from the table's ciphertext and tag, not from the bytes computed above, so
    // a mistake shared by both directions can't cancel itself out.
    GCMAES256Decryptor decryptor(key);
    ASSERT_TRUE(decryptor.valid());
    auto opened = decryptor.decrypt(iv, dataFromHexString(v.ciphertext), dataFromHexString(v.tag));
    // An accepted message with no plaintext is still a result, distinct from a refusal, so this
    // must hold for the empty vectors too.
    ASSERT_TRUE(opened);
    EXPECT_EQ(hexString(*opened), v.plaintext);
}

INSTANTIATE_TEST_SUITE_P(Published, CryptoGCMVectorTest, ::testing::ValuesIn(kVectors),
    [](const auto& info) { return std::string(info.param.name); });

// A keyed object re-IVs per message: interleaving messages (and failed
// decryptions) must not carry state from one message to the next.
TEST(CryptoGCMAES256, KeyedOnceServesManyMessages)
{
    const THBytes key = dataFromHexString("4f84782bfbb64a973c3de3dcfa3430367fd68bc0b4c3b31e5d7c8141ba3e6a67");
    GCMAES256Encryptor encryptor(key);
    GCMAES256Decryptor decryptor(key);
    for (int i = 0; i < 20; ++i) {
        // Even rounds use a 16-byte IV and odd ones a 12-byte IV, which GCM turns into its first
        // counter block in different ways. Round 3, for example, has 12 bytes of 0x03 and 39 bytes
        // of 0xa3; round 0 has no plaintext.
        THBytes iv(i % 2 ? 12 : 16, static_cast<std::uint8_t>(i));
        THBytes plaintext(static_cast<std::size_t>(i * 13), static_cast<std::uint8_t>(0xa0 + i));
        THBytes ciphertext, tag;
        ASSERT_TRUE(encryptor.encrypt(iv, plaintext, 16, ciphertext, tag));

        // An encryptor that has seen no other message gives the reference. A difference from it
        // means that the shared one kept something from an earlier round.
        GCMAES256Encryptor fresh(key);
        THBytes freshCiphertext, freshTag;
        ASSERT_TRUE(fresh.encrypt(iv, plaintext, 16, freshCiphertext, freshTag));
        EXPECT_EQ(ciphertext, freshCiphertext) << i;
        EXPECT_EQ(tag, freshTag) << i;

        // The refusal comes first on purpose: the good tag is then tried on a decryptor that has
        // just failed.
        THBytes badTag = tag;
        badTag[0] ^= 1;
        EXPECT_FALSE(decryptor.decrypt(iv, ciphertext, badTag)) << i;
        auto opened = decryptor.decrypt(iv, ciphertext, tag);
        ASSERT_TRUE(opened) << i;
        EXPECT_EQ(*opened, plaintext);
    }
}

// The parameter is the tag length in bytes.
class CryptoGCMTagTest : public ::testing::TestWithParam<std::size_t>
{
};

// Truncated tags are the leading bytes of the full tag; any change to tag,
// ciphertext or IV is refused.
TEST_P(CryptoGCMTagTest, TruncatedTagRoundTripsAndRefusesTampering)
{
    const std::size_t tagLength = GetParam();
    const THBytes key(32, 0x42);
    const THBytes iv = dataFromHexString("00000000000000000000000000000001");
    const THBytes plaintext(256, 0x5a);
    GCMAES256Encryptor encryptor(key);
    GCMAES256Decryptor decryptor(key);

    THBytes ciphertext, tag, fullCiphertext, fullTag;
    ASSERT_TRUE(encryptor.encrypt(iv, plaintext, tagLength, ciphertext, tag));
    ASSERT_TRUE(encryptor.encrypt(iv, plaintext, 16, fullCiphertext, fullTag));
    // The walk over fullTag below reads tag.size() bytes, so a wrong size has to stop the test
    // here.
    ASSERT_EQ(tag.size(), tagLength);
    EXPECT_EQ(ciphertext, fullCiphertext);
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), fullTag.begin()));

    auto opened = decryptor.decrypt(iv, ciphertext, tag);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);

    // Each tag byte is changed in turn, so a comparison that skips part of the tag is caught. By
    // chance a 4-byte tag accepts a wrong input about once in 2^32, but with fixed inputs the
    // outcome is the same on each run.
    for (std::size_t i = 0; i < tag.size(); ++i) {
        THBytes bad = tag;
        bad[i] ^= 0x80;
        EXPECT_FALSE(decryptor.decrypt(iv, ciphertext, bad)) << "tag byte " << i;
    }
    // First, inner and last byte: 0, 100 and 255 of 256, which lie in the first, seventh and
    // sixteenth AES block.
    for (std::size_t i : { std::size_t(0), std::size_t(100), ciphertext.size() - 1 }) {
        THBytes bad = ciphertext;
        bad[i] ^= 0x01;
        EXPECT_FALSE(decryptor.decrypt(iv, bad, tag)) << "ciphertext byte " << i;
    }
    THBytes otherIv = iv;
    otherIv[3] ^= 0x10;
    EXPECT_FALSE(decryptor.decrypt(otherIv, ciphertext, tag));
    // The tag covers the length as well, so dropping the last byte must be noticed even though the
    // other 255 are unchanged.
    EXPECT_FALSE(decryptor.decrypt(iv, THByteView(ciphertext).first(ciphertext.size() - 1), tag));
    EXPECT_FALSE(GCMAES256Decryptor(THBytes(32, 0x43)).decrypt(iv, ciphertext, tag));
}

// 4 and 16 are the ends of the accepted range; 3 and 17 are refused in the test below.
INSTANTIATE_TEST_SUITE_P(Lengths, CryptoGCMTagTest, ::testing::Values(4, 8, 12, 16));

TEST(CryptoGCMAES256, RefusesBadKeysTagLengthsAndIvs)
{
    // A bad key doesn't stop construction; it shows in valid(). Sixteen bytes would do for
    // AES-128, but here only 32 will.
    EXPECT_FALSE(GCMAES256Encryptor(THBytes(31, 1)).valid());
    EXPECT_FALSE(GCMAES256Encryptor(THBytes(16, 1)).valid());
    EXPECT_FALSE(GCMAES256Decryptor(THBytes(33, 1)).valid());
    EXPECT_FALSE(GCMAES256Decryptor(THBytes {}).valid());

    GCMAES256Encryptor unkeyed(THBytes(31, 1));
    THBytes ciphertext, tag;
    EXPECT_FALSE(unkeyed.encrypt(THBytes(16, 0), thBytes("x"), 16, ciphertext, tag));

    GCMAES256Encryptor encryptor(THBytes(32, 1));
    GCMAES256Decryptor decryptor(THBytes(32, 1));
    // The decryptor has no length argument and has to judge the size of the tag it is given.
    for (std::size_t tagLength : { 0, 3, 17 }) {
        EXPECT_FALSE(encryptor.encrypt(THBytes(16, 0), thBytes("x"), tagLength, ciphertext, tag)) << tagLength;
        EXPECT_FALSE(decryptor.decrypt(THBytes(16, 0), thBytes("x"), THBytes(tagLength, 0))) << tagLength;
    }
    EXPECT_FALSE(encryptor.encrypt(THBytes {}, thBytes("x"), 16, ciphertext, tag));
    EXPECT_FALSE(decryptor.decrypt(THBytes {}, thBytes("x"), THBytes(16, 0)));

    // A refused append must leave the buffer as it was, with no partial output behind "keep".
    THBytes out = thBytes("keep");
    EXPECT_FALSE(encryptor.encryptAppend(THBytes {}, thBytes("x"), 16, out));
    EXPECT_EQ(out, thBytes("keep"));

    // Moved-from objects report themselves unusable instead of crashing.
    GCMAES256Encryptor moved = std::move(encryptor);
    // The key goes with the move, so the target works and the source refuses. This has to stay
    // last, as the checks above need encryptor keyed.
    EXPECT_TRUE(moved.valid());
    EXPECT_FALSE(encryptor.valid()); // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(encryptor.encrypt(THBytes(16, 0), thBytes("x"), 16, ciphertext, tag));
}

} // namespace
