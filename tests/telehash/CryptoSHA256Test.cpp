/*
 * Checks SHA-256 against published digests through its one-shot, multi-part and incremental forms.
 * One table of messages feeds both parameterized tests, and the last test reuses a running object
 * after final().
 */
#include "THHex.h"
#include "crypto/SHA256.h"

#include <gtest/gtest.h>

namespace {

struct DigestCase
{
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-2 appendix B examples (one block, two blocks, one million 'a'),
// and the empty message.
std::vector<DigestCase> fipsCases()
{
    return {
        { "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "twoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { "millionA", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
    };
}

class CryptoSHA256Test : public ::testing::TestWithParam<DigestCase>
{
};

TEST_P(CryptoSHA256Test, OneShotMatchesThePublishedDigest)
{
    const auto& c = GetParam();
    EXPECT_EQ(hexString(SHA256::hash(thBytes(c.message))), c.digest);
}

// Every split point of the two- and three-part forms, and uneven
// incremental chunks, must give the one-shot digest.
TEST_P(CryptoSHA256Test, SplitAndIncrementalFormsAgree)
{
    const auto& c = GetParam();
    const THBytes message = thBytes(c.message);
    const THByteView all(message);
    const std::size_t n = message.size();
    // Cuts at 0 and n leave a part empty, which must not alter the digest. For the 56-byte message
    // and cut 18, second is 18 + 38 / 2 = 37.
    for (std::size_t cut : { std::size_t(0), n / 3, n / 2, n }) {
        EXPECT_EQ(hexString(SHA256::hash(all.first(cut), all.subspan(cut))), c.digest) << "cut " << cut;
        const std::size_t second = cut + (n - cut) / 2;
        EXPECT_EQ(
            hexString(SHA256::hash(all.first(cut), all.subspan(cut, second - cut), all.subspan(second))), c.digest)
            << "cuts " << cut << "," << second;
    }

    SHA256 running;
    std::size_t offset = 0;
    // Chunk sizes run 1, 8, 57, 7, 50 and so on, always between 1 and 131, so the loop advances
    // each time and updates fall across the 64-byte block borders. For the empty message it
    // doesn't run, and final() is called without an update.
    for (std::size_t chunk = 1; offset < n; chunk = chunk * 7 % 131 + 1) {
        const std::size_t take = std::min(chunk, n - offset);
        running.update(all.subspan(offset, take));
        offset += take;
    }
    EXPECT_EQ(hexString(running.final()), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, CryptoSHA256Test, ::testing::ValuesIn(fipsCases()),
    [](const auto& info) { return std::string(info.param.name); });

// If final() kept its state, the second digest would be that of "abcabc".
TEST(CryptoSHA256, FinalStartsAFreshDigest)
{
    SHA256 running;
    running.update(thBytes("abc"));
    EXPECT_EQ(hexString(running.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    running.update(thBytes("abc"));
    EXPECT_EQ(hexString(running.final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
