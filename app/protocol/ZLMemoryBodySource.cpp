/*
 * Serves pieces of a byte buffer that it owns, each returned as a copy.
 */
#include "ZLMemoryBodySource.h"

#include <algorithm>

ZLMemoryBodySource::ZLMemoryBodySource(THBytes bytes)
    : m_bytes(std::move(bytes))
{
}

std::optional<THBytes> ZLMemoryBodySource::read(std::size_t offset, std::size_t maxBytes)
{
    if (offset > m_bytes.size()) {
        return std::nullopt;
    }
    // The check above keeps this subtraction from wrapping. An offset equal to the size gives
    // empty bytes, not a failure.
    std::size_t length = std::min(maxBytes, m_bytes.size() - offset);
    auto begin = m_bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    return THBytes(begin, begin + static_cast<std::ptrdiff_t>(length));
}
