#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Raw bytes as they travel through the telehash layer.
using THBytes = std::vector<std::uint8_t>;
using THByteView = std::span<const std::uint8_t>;
// Bytes lent to a callee that may rewrite them where they lie (a received
// datagram decrypted in place), valid only for the call.
using THMutableByteView = std::span<std::uint8_t>;

inline THBytes thBytes(std::string_view text)
{
    return THBytes(text.begin(), text.end());
}

inline std::string thString(THByteView bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
