/*
 * Names a body's image type by comparing its first bytes with known signatures, falling back to
 * kOctetStream.
 */
#include "ZLContentSniffer.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

bool startsWith(THByteView body, std::size_t offset, std::string_view magic)
{
    if (body.size() < offset + magic.size()) {
        return false;
    }
    // The cast matters where char is signed: '\x89' would otherwise compare as -119 against 137.
    return std::equal(magic.begin(), magic.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
        [](char expected, std::uint8_t actual) { return static_cast<std::uint8_t>(expected) == actual; });
}

} // namespace

std::string ZLContentSniffer::contentType(THByteView body)
{
    using namespace std::string_view_literals;
    if (startsWith(body, 0, "\x89PNG\r\n\x1a\n"sv)) {
        return "image/png";
    }
    if (startsWith(body, 0, "\xff\xd8\xff"sv)) {
        return "image/jpeg";
    }
    if (startsWith(body, 0, "GIF87a"sv) || startsWith(body, 0, "GIF89a"sv)) {
        return "image/gif";
    }
    // Bytes 4 to 7 hold the RIFF size, which varies by file, so they are skipped.
    if (startsWith(body, 0, "RIFF"sv) && startsWith(body, 8, "WEBP"sv)) {
        return "image/webp";
    }
    return kOctetStream;
}
