#pragma once

#include "runtime/THBytes.h"

#include <optional>

// The profile picture as this system keeps it: the image scaled to 64 by 64
// pixels (the aspect ratio is not kept) and encoded as PNG.
class ZLThumbnail
{
public:
    static constexpr int size = 64;
    // Images larger than this on either side are refused before decoding
    // their pixels, so a hostile file cannot make us allocate gigabytes.
    static constexpr int maxSourceSide = 8192;

    // Nothing when the bytes are not a decodable image (PNG, JPEG, GIF,
    // BMP, ...) of acceptable size.
    static std::optional<THBytes> pngFromImageData(THByteView imageData);
};
