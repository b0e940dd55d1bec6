#pragma once

#include "runtime/THBytes.h"

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 section 4 alphabet, '=' padding), the form public
// keys take in identity JSON and seed lists.
std::string base64Encode(THByteView bytes);

// Strict decoding: the text must be the canonical encoding of some bytes.
// Characters outside the alphabet (whitespace included), a length that is not
// a multiple of four, misplaced or missing padding and non-zero unused bits
// are refused, so one key has one accepted text.
std::optional<THBytes> base64Decode(std::string_view text);
