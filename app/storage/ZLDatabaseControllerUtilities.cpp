// The class-level utilities of ZLDatabaseController, kept apart from the
// database code they have nothing to do with.
#include "THHex.h"
#include "ZLDatabaseController.h"
#include "runtime/THRandomSource.h"

#include <array>

std::string ZLDatabaseController::generateRandomString(std::size_t length, THRandomSource& random)
{
    // 25 letters, "a" to "y". Bytes of 250 and above are drawn again so that
    // every letter is equally likely (250 = 10 * 25).
    std::string result;
    result.reserve(length);
    std::array<std::uint8_t, 64> buffer {};
    while (result.size() < length) {
        random.fill(buffer.data(), buffer.size());
        for (std::uint8_t byte : buffer) {
            if (byte < 250 && result.size() < length) {
                result.push_back(static_cast<char>('a' + byte % 25));
            }
        }
    }
    return result;
}

std::string ZLDatabaseController::generateRandomHexString(std::size_t length, THRandomSource& random)
{
    THBytes bytes(length);
    if (length > 0) {
        random.fill(bytes.data(), bytes.size());
    }
    return hexString(bytes);
}

std::uint32_t ZLDatabaseController::murmurHash3(const std::uint8_t* data, std::size_t length, std::uint32_t seed)
{
    constexpr std::uint32_t c1 = 0xcc9e2d51;
    constexpr std::uint32_t c2 = 0x1b873593;
    auto rotl = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };

    std::uint32_t h = seed;
    const std::size_t blocks = length / 4;
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint8_t* p = data + i * 4;
        std::uint32_t k
            = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
        h = rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const std::uint8_t* tail = data + blocks * 4;
    std::uint32_t k = 0;
    switch (length & 3) {
    case 3:
        k ^= std::uint32_t(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= std::uint32_t(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = rotl(k, 15);
        k *= c2;
        h ^= k;
    }
    h ^= static_cast<std::uint32_t>(length);
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

std::string ZLDatabaseController::murmurHash(std::string_view text)
{
    // The digest covers as many UTF-8 bytes as the text has UTF-16 code
    // units, as peers have always computed it: for non-ASCII text that is
    // only the first part of the encoding.
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t sequence = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
        units += sequence == 4 ? 2 : 1;
        i += sequence;
    }
    const std::size_t length = std::min(units, text.size());
    const std::uint32_t digest = murmurHash3(reinterpret_cast<const std::uint8_t*>(text.data()), length, 0);
    const std::uint8_t bytes[4] = { static_cast<std::uint8_t>(digest), static_cast<std::uint8_t>(digest >> 8),
        static_cast<std::uint8_t>(digest >> 16), static_cast<std::uint8_t>(digest >> 24) };
    return hexString(bytes);
}
