#include "ZLThumbnail.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <vector>

namespace {

// The image decoder sizes its buffer from each PNG chunk's claimed length
// before it checks that the data is there: a few bytes claiming a huge IDAT
// make it allocate gigabytes. So a PNG whose chunks do not fit in the data
// is refused before decoding.
bool pngChunksFit(THByteView data)
{
    static constexpr std::uint8_t signature[] = { 0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a };
    if (data.size() < sizeof signature || !std::equal(std::begin(signature), std::end(signature), data.begin())) {
        return true; // not a PNG: the decoder's other readers check their own sizes
    }
    std::size_t at = sizeof signature;
    while (data.size() - at >= 12) {
        std::uint32_t length = (std::uint32_t(data[at]) << 24) | (std::uint32_t(data[at + 1]) << 16)
            | (std::uint32_t(data[at + 2]) << 8) | std::uint32_t(data[at + 3]);
        if (length > data.size() - at - 12) {
            return false;
        }
        bool end = data[at + 4] == 'I' && data[at + 5] == 'E' && data[at + 6] == 'N' && data[at + 7] == 'D';
        at += 12 + std::size_t(length);
        if (end) {
            return true;
        }
    }
    return false;
}

void appendToBytes(void* context, void* data, int size)
{
    auto* out = static_cast<THBytes*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

} // namespace

std::optional<THBytes> ZLThumbnail::pngFromImageData(THByteView imageData)
{
    if (imageData.empty() || imageData.size() > static_cast<std::size_t>(INT_MAX) || !pngChunksFit(imageData)) {
        return std::nullopt;
    }
    const auto* data = imageData.data();
    const int length = static_cast<int>(imageData.size());
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(data, length, &width, &height, &channels) || width <= 0 || height <= 0
        || width > maxSourceSide || height > maxSourceSide) {
        return std::nullopt;
    }
    constexpr int rgba = 4;
    stbi_uc* pixels = stbi_load_from_memory(data, length, &width, &height, &channels, rgba);
    if (!pixels) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> scaled(size * size * rgba);
    int resized = stbir_resize_uint8(pixels, width, height, 0, scaled.data(), size, size, 0, rgba);
    stbi_image_free(pixels);
    if (!resized) {
        return std::nullopt;
    }
    THBytes png;
    if (!stbi_write_png_to_func(appendToBytes, &png, size, size, rgba, scaled.data(), size * rgba) || png.empty()) {
        return std::nullopt;
    }
    return png;
}
