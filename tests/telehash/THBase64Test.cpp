#include "THBase64.h"

#include "THWireVectors.h"

#include <gtest/gtest.h>

namespace {

// RFC 4648 section 10.
TEST(THBase64, EncodesAndDecodesThePublishedVectors)
{
    const std::pair<const char*, const char*> cases[] = { { "", "" }, { "f", "Zg==" }, { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foob", "Zm9vYg==" }, { "fooba", "Zm9vYmE=" }, { "foobar", "Zm9vYmFy" } };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64Encode(thBytes(plain)), encoded);
        auto decoded = base64Decode(encoded);
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(thString(*decoded), plain);
    }
}

TEST(THBase64, RoundTripsEveryByteValueAndLength)
{
    THBytes bytes;
    for (int i = 0; i < 300; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        auto back = base64Decode(base64Encode(bytes));
        ASSERT_TRUE(back) << i;
        EXPECT_EQ(*back, bytes);
    }
}

class THBase64RefusesTest : public ::testing::TestWithParam<const char*>
{
};

TEST_P(THBase64RefusesTest, RefusesNonCanonicalText)
{
    EXPECT_FALSE(base64Decode(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Table, THBase64RefusesTest,
    ::testing::Values("Zg", // padding missing
        "Zg=", // length not a multiple of four
        "Zm9vY", "Z===", // three pads
        "====", "=Zm9", // padding first
        "Zg==Zm9v", // padding before the end
        "Zm9v\n", "Zm 9v", // whitespace
        "Zh==", "Zm9=", // unused bits set
        "Zm9-", "Zm9_", // URL-safe alphabet
        "Zm9v\xc3\xa9="));

// Keys in the vectors travel as Base64; decoding and re-encoding must give the
// same text.
TEST(THBase64, RoundTripsTheVectorKeys)
{
    for (const char* pointer : { "/cs2a/A/keys/2a", "/cs2a/B/privateKeyPkcs8", "/cs3a/C/keys/3a" }) {
        auto text = THWireVectors::text(pointer);
        ASSERT_TRUE(text) << pointer << " missing from " << THWireVectors::path();
        auto bytes = base64Decode(*text);
        ASSERT_TRUE(bytes) << pointer;
        EXPECT_EQ(base64Encode(*bytes), *text);
    }
}

} // namespace
