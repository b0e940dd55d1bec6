#include "ZLThumbnail.h"

#include <climits>
#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <vector>

namespace {

void appendToBytes(void* context, void* data, int size)
{
    auto* out = static_cast<THBytes*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

} // namespace

std::optional<THBytes> ZLThumbnail::pngFromImageData(THByteView imageData)
{
    if (imageData.empty() || imageData.size() > static_cast<std::size_t>(INT_MAX)) {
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
