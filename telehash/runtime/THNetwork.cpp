/*
 * Converts host-order IPv4 addresses to and from dotted-quad text, and builds endpoint text on top
 * of that.
 */
#include "THNetwork.h"

#include <fmt/format.h>

std::string thIPv4String(std::uint32_t address)
{
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
        address & 0xff);
}

bool thParseIPv4(const std::string& text, std::uint32_t& address)
{
    std::uint32_t result = 0;
    int octets = 0;
    std::size_t i = 0;
    while (octets < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
            // Checked after each digit, so value peaks at 2559 and cannot overflow; "256" is
            // refused, while "001" passes as 1.
            if (++digits > 3 || value > 255) {
                return false;
            }
        }
        result = (result << 8) | value;
        ++octets;
        if (octets < 4) {
            if (i >= text.size() || text[i] != '.') {
                return false;
            }
            ++i;
        }
    }
    if (i != text.size()) {
        return false;
    }
    // Written only on success, so refused text leaves the caller's value untouched.
    address = result;
    return true;
}

std::string thEndpointString(const THIPv4Endpoint& endpoint)
{
    return fmt::format("{}:{}", thIPv4String(endpoint.address), endpoint.port);
}
