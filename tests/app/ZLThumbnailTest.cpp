// Profile pictures come from peers and files: a picture that lies about its
// sizes is refused before the decoder is asked to trust it.

#include "storage/ZLThumbnail.h"

#include "THBase64.h"

#include <gtest/gtest.h>

namespace {

THBytes fromBase64(const std::string& text)
{
    auto bytes = base64Decode(text);
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(THBytes {});
}

// An 8 x 8 RGB picture.
const char* kSmallPng
    = "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAbElEQVR4nA3JQQEAMAgDMZSgBCV9nwiUVEmVoGjLN1VFF1O"
      "o2MJFiiuqmm6mUbONmzTXP4YeZtCwg4cMNz9EixESKywiTj+WXmbRsouXLLc/TJsxMmtsYs4/QocJChscEi4/jj7m0LGHjxx3P"
      "Pr/TYGUibLgAAAAAElFTkSuQmCC";

// 93 bytes whose third chunk claims 1.25 GiB of image data: the decoder would
// grow its buffer to 2 GiB before noticing the data is not there.
const char* kHugeIdatClaim
    = "iVBORw0KGgoAAAANSUhEUgAAAAoAAAAFCAIAAADzBuo/AAAAEklEQVR4nGP4z8CAB+GTo7U0AEcnMicxz2jQUAAAAElEQVR4"
      "nGP4z8CAB+GTo7U0AElFTkSuQmCC";

TEST(ZLThumbnail, ScalesAPictureToAPng)
{
    auto png = ZLThumbnail::pngFromImageData(fromBase64(kSmallPng));
    ASSERT_TRUE(png.has_value());
    ASSERT_GT(png->size(), 8u);
    EXPECT_EQ((*png)[1], 'P');
}

TEST(ZLThumbnail, RefusesPngsWhoseChunksRunPastTheData)
{
    THBytes truncated = fromBase64(kSmallPng);
    truncated.resize(truncated.size() - 20);
    for (const THBytes& bad : { fromBase64(kHugeIdatClaim), truncated }) {
        EXPECT_FALSE(ZLThumbnail::pngFromImageData(bad).has_value());
    }
}

} // namespace
