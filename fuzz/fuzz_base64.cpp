// Base64 texts arrive in identity JSON, seed lists and the friends database.
#include "THBase64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = base64Decode(text)) {
        // Strict decoding accepts only canonical text: it must re-encode to itself.
        if (base64Encode(*bytes) != text) {
            std::abort();
        }
    }
    return 0;
}
