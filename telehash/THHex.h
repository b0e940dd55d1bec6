#pragma once

#include "runtime/THBytes.h"

#include <string>
#include <string_view>

// The value of one hex digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// Lowercase hex, two digits per byte, no separators.
std::string hexString(THByteView bytes);
// The same written to `out`, which has room for 2 * bytes.size() characters
// (lookups on the packet path that must not allocate).
void writeHex(THByteView bytes, char* out);

// Bytes from successive character pairs read as base-16 numbers (either
// case). A pair that is not valid hex gives the value of its leading valid
// digits, or 0; an odd trailing character is read as one digit. The result
// is half the text's length, rounded up. Lenient on purpose: peers have
// always been read this way.
THBytes dataFromHexString(std::string_view text);

// True when `text` is exactly `digits` lowercase or uppercase hex digits.
bool isHexString(std::string_view text, std::size_t digits);

// True when `text` is exactly `digits` lowercase hex digits (hashnames, line
// ids as we write them).
bool isLowerHexString(std::string_view text, std::size_t digits);
