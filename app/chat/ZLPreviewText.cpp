/*
 * Copies text one UTF-8 sequence at a time, replacing bad bytes, dropping control characters and
 * stopping before the byte limit would be passed. sequenceLength() validates and measures each
 * sequence, and clean() decides what to do with it.
 */
#include "ZLPreviewText.h"

#include <cstdint>

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t lead = byte(i);
    std::size_t length;
    std::uint32_t min;
    std::uint32_t codepoint;
    // `min` is the smallest code point that needs this length, which exposes overlong forms: C0 80
    // decodes to 0, below 0x80, and is refused. C3 A9 decodes to (3 << 6) | 0x29, which is 0xE9,
    // and is accepted with length 2.
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xe0) == 0xc0) {
        length = 2;
        min = 0x80;
        codepoint = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        min = 0x800;
        codepoint = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        min = 0x10000;
        codepoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        codepoint = (codepoint << 6) | (byte(i + k) & 0x3f);
    }
    if (codepoint < min || codepoint > 0x10ffff || (codepoint >= 0xd800 && codepoint <= 0xdfff)) {
        return 0;
    }
    return length;
}

} // namespace

std::string ZLPreviewText::clean(std::string_view text, std::size_t maxBytes)
{
    static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = sequenceLength(text, i);
        std::string_view piece = length ? text.substr(i, length) : kReplacement;
        // A bad sequence advances by one byte only, so valid text right after it is not swallowed.
        // A text ending in E2 82 therefore gives two replacement characters.
        i += length ? length : 1;
        if (piece.size() == 1) {
            auto c = static_cast<std::uint8_t>(piece[0]);
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
                continue;
            }
        }
        // The replacement counts as three bytes, and dropped characters count as none. With a
        // limit of 4, "abc" followed by a two-byte character stops at "abc"; breaking off here
        // keeps a later, shorter character from slipping in after the gap.
        if (out.size() + piece.size() > maxBytes) {
            break;
        }
        out += piece;
    }
    return out;
}
