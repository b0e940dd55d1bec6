/*
 * Classifies raw IPv4 and IPv6 addresses against tables of special-purpose ranges, giving a reason
 * text for a refusal and nothing for an allowed address. refusal() picks the family by byte count,
 * and isAllowed() is its negation. IPv6 forms that embed an IPv4 address are unwrapped and sent
 * through the IPv4 table. Numeric text is turned into bytes by parseNumeric() first, so it ends in
 * the same checks.
 */
#include "ZLNetworkAddressPolicy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

// A prefix in network byte order. Bytes left out of a table row are zero, and only the leading
// `bits` bits are compared.
struct Range
{
    std::uint8_t prefix[16];
    int bits;
    const char* reason;
};

bool inRange(const std::uint8_t* address, const std::uint8_t* prefix, int bits)
{
    int full = bits / 8;
    if (std::memcmp(address, prefix, static_cast<std::size_t>(full)) != 0) {
        return false;
    }
    int rest = bits % 8;
    // Stopping here for whole-byte prefixes also keeps address[full] from being read past the end
    // when the prefix is as long as the address.
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (address[full] & mask) == (prefix[full] & mask);
}

// Special-purpose IPv4 ranges: none is a public web server.
const Range kV4Ranges[] = {
    { { 0 }, 8, "this network (0.0.0.0/8)" },
    { { 10 }, 8, "private" },
    { { 100, 64 }, 10, "shared address space (CGNAT)" },
    { { 127 }, 8, "loopback" },
    { { 169, 254 }, 16, "link-local" },
    { { 172, 16 }, 12, "private" },
    { { 192, 0, 0 }, 24, "protocol assignments" },
    { { 192, 0, 2 }, 24, "documentation" },
    { { 192, 88, 99 }, 24, "6to4 relay" },
    { { 192, 168 }, 16, "private" },
    { { 198, 18 }, 15, "benchmarking" },
    { { 198, 51, 100 }, 24, "documentation" },
    { { 203, 0, 113 }, 24, "documentation" },
    { { 224 }, 4, "multicast" },
    { { 240 }, 4, "reserved (240.0.0.0/4)" },
};

// Consulted only after refusalV6() has handled the forms that carry an IPv4 address. The /23 row
// ends at 2001:1ff, so 2001:db8 needs a row of its own.
const Range kV6Ranges[] = {
    { { 0x01, 0x00, 0, 0, 0, 0, 0, 0 }, 64, "discard-only" },
    { { 0x20, 0x01, 0x00, 0x00 }, 23, "protocol assignments" },
    { { 0x20, 0x01, 0x0d, 0xb8 }, 32, "documentation" },
    { { 0x00, 0x64, 0xff, 0x9b, 0x00, 0x01 }, 48, "local NAT64" },
    { { 0xfc }, 7, "unique-local" },
    { { 0xfe, 0x80 }, 10, "link-local" },
    { { 0xfe, 0xc0 }, 10, "site-local" },
    { { 0xff }, 8, "multicast" },
};

} // namespace

std::optional<std::string> ZLNetworkAddressPolicy::refusalV4(const std::uint8_t* a, bool direct) const
{
    // Only the plain four-byte form: a test server is reached exactly as
    // written, never through an IPv6 spelling of it.
    if (direct && m_allowTestAddress && std::equal(kTestAddress.begin(), kTestAddress.end(), a)) {
        return std::nullopt;
    }
    for (const auto& range : kV4Ranges) {
        if (inRange(a, range.prefix, range.bits)) {
            return std::string(range.reason);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ZLNetworkAddressPolicy::refusalV6(const std::uint8_t* a) const
{
    static const std::uint8_t zero[16] = {};
    // ::/96 holds the unspecified address, loopback and the deprecated
    // IPv4-compatible forms; none is a server on the internet.
    if (std::memcmp(a, zero, 12) == 0) {
        if (std::memcmp(a, zero, 16) == 0) {
            return std::string("unspecified");
        }
        if (std::memcmp(a, zero, 15) == 0 && a[15] == 1) {
            return std::string("loopback");
        }
        return std::string("IPv4-compatible");
    }
    static const std::uint8_t mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
    if (std::memcmp(a, mapped, 12) == 0) {
        auto v4 = refusalV4(a + 12, false);
        if (v4) {
            return "IPv4-mapped " + *v4;
        }
        return std::nullopt;
    }
    // ::ffff:0:a.b.c.d (IPv4-translated) reaches the same IPv4 address.
    static const std::uint8_t translated[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0 };
    if (std::memcmp(a, translated, 12) == 0) {
        auto v4 = refusalV4(a + 12, false);
        return v4 ? std::optional<std::string>("IPv4-translated " + *v4) : std::nullopt;
    }
    // NAT64 and 6to4 carry an IPv4 address the translator connects to.
    static const std::uint8_t nat64[12] = { 0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0 };
    if (std::memcmp(a, nat64, 12) == 0) {
        auto v4 = refusalV4(a + 12, false);
        return v4 ? std::optional<std::string>("NAT64 " + *v4) : std::nullopt;
    }
    if (a[0] == 0x20 && a[1] == 0x02) {
        auto v4 = refusalV4(a + 2, false);
        return v4 ? std::optional<std::string>("6to4 " + *v4) : std::nullopt;
    }
    for (const auto& range : kV6Ranges) {
        if (inRange(a, range.prefix, range.bits)) {
            return std::string(range.reason);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ZLNetworkAddressPolicy::refusal(std::span<const std::uint8_t> address) const
{
    if (address.size() == 4) {
        return refusalV4(address.data(), true);
    }
    if (address.size() == 16) {
        return refusalV6(address.data());
    }
    return std::string("not an IP address");
}

bool ZLNetworkAddressPolicy::isAllowed(std::span<const std::uint8_t> address) const
{
    return !refusal(address);
}

// The returned string holds raw address bytes, not text. Its length, 4 or 16, is what refusal()
// later uses to tell the family.
std::optional<std::string> ZLNetworkAddressPolicy::parseNumeric(std::string_view text)
{
    // inet_pton reads a C string and would stop at an embedded NUL, accepting the part before it
    // and ignoring the rest, so such text is rejected whole.
    if (text.size() > 64 || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string copy(text);
    std::uint8_t buffer[16];
    if (inet_pton(AF_INET, copy.c_str(), buffer) == 1) {
        return std::string(reinterpret_cast<const char*>(buffer), 4);
    }
    if (inet_pton(AF_INET6, copy.c_str(), buffer) == 1) {
        return std::string(reinterpret_cast<const char*>(buffer), 16);
    }
    return std::nullopt;
}

bool ZLNetworkAddressPolicy::isAllowedText(std::string_view numericAddress) const
{
    auto bytes = parseNumeric(numericAddress);
    if (!bytes) {
        return false;
    }
    return isAllowed(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
}
