// The user's picture file, decoded, scaled and encoded as the profile
// thumbnail.
#include "storage/ZLThumbnail.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ZLThumbnail::pngFromImageData(THByteView(data, size));
    return 0;
}
