/*
 * Converts between bytes and hexadecimal text and checks such text. dataFromHexString reports no
 * errors, so a caller that has to refuse bad input needs one of the two checks first.
 */
#include "THHex.h"

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The caller provides room for two characters per byte; no terminating zero is written.
void writeHex(THByteView bytes, char* out)
{
    static constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
}

std::string hexString(THByteView bytes)
{
    std::string text;
    text.resize(bytes.size() * 2);
    writeHex(bytes, text.data());
    return text;
}

THBytes dataFromHexString(std::string_view text)
{
    THBytes bytes;
    // Rounded up because an odd last digit makes a byte of its own: "abc" gives 0xab and 0x0c.
    bytes.reserve((text.size() + 1) / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // Like strtol on the pair: leading valid digits count, the rest stops it.
        int value = 0;
        for (std::size_t j = i; j < i + 2 && j < text.size(); ++j) {
            int digit = hexDigitValue(text[j]);
            if (digit < 0) {
                break;
            }
            value = value * 16 + digit;
        }
        // Each pair yields a byte, even a bad one: "4g" gives 4 and "g4" gives 0.
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

bool isHexString(std::string_view text, std::size_t digits)
{
    // The length is in characters, so 32 bytes need 64.
    if (text.size() != digits) {
        return false;
    }
    for (char c : text) {
        if (hexDigitValue(c) < 0) {
            return false;
        }
    }
    return true;
}

bool isLowerHexString(std::string_view text, std::size_t digits)
{
    if (text.size() != digits) {
        return false;
    }
    for (char c : text) {
        // Capitals are refused, which leaves one accepted spelling per value.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}
