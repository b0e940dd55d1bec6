/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time through a
 * 24-bit value. The encoder indexes the alphabet and the decoder uses its inverse, a table built
 * at compile time. Decoding gives either all the bytes or no value, never a partial result.
 */
#include "THBase64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> makeDecodeTable()
{
    std::array<std::uint8_t, 256> table {};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    // 'A' maps to 0 and '/' to 63. '=' keeps kInvalid, and that is how padding in the wrong place
    // gets refused.
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return table;
}

constexpr auto kDecode = makeDecodeTable();

} // namespace

std::string base64Encode(THByteView bytes)
{
    std::string text;
    // Four characters for each started group of three: 4 bytes give 6 / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4d616e, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        text += kAlphabet[(v >> 18) & 63];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

std::optional<THBytes> base64Decode(std::string_view text)
{
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    THBytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::size_t padding = 0;
        if (last) {
            // An '=' in third place counts only if the fourth is one too; "TQ=x" therefore has
            // padding 0 and fails at the table lookup.
            padding = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
        }
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4 - padding; ++j) {
            const std::uint8_t d = kDecode[static_cast<unsigned char>(text[i + j])];
            if (d == kInvalid) {
                return std::nullopt;
            }
            // The four digits land at shifts 18, 12, 6 and 0; padded places stay zero.
            v |= std::uint32_t(d) << (18 - 6 * j);
        }
        bytes.push_back(static_cast<std::uint8_t>(v >> 16));
        if (padding < 2) {
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
        // The bits the padding leaves unused must be zero (canonical form).
        const std::uint32_t unused = padding == 2 ? (v & 0xffff) : padding == 1 ? (v & 0xff) : 0;
        // "TQ==" gives 0x4d0000 and passes; "TR==" gives 0x4d1000, the same byte with a stray bit,
        // and is refused.
        if (unused != 0) {
            return std::nullopt;
        }
    }
    return bytes;
}
