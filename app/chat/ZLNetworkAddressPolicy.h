#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Decides which addresses a link preview may connect to. A preview is
// fetched because a peer sent a link, so the peer chooses the target: every
// address that reaches this machine, its local networks or special-purpose
// ranges is refused, including IPv6 forms that carry such an IPv4 address
// (mapped, compatible, NAT64, 6to4), so a link cannot be turned against the
// user's own network.
class ZLNetworkAddressPolicy
{
public:
    // The one loopback address tests may treat as public (their servers
    // listen there; 127.0.0.1 and every other refused range stay refused).
    static constexpr std::array<std::uint8_t, 4> kTestAddress { 127, 0, 0, 2 };

    explicit ZLNetworkAddressPolicy(bool allowTestAddress = false)
        : m_allowTestAddress(allowTestAddress)
    {
    }

    bool allowsTestAddress() const { return m_allowTestAddress; }

    // 4 bytes (IPv4) or 16 bytes (IPv6), network order. Any other length is
    // refused.
    bool isAllowed(std::span<const std::uint8_t> address) const;
    // A numeric address as inet_pton reads it ("192.0.2.1", "::1"); text
    // that is not one is refused.
    bool isAllowedText(std::string_view numericAddress) const;
    // Why an address is refused ("loopback", "private", ...), or nothing when
    // it is allowed.
    std::optional<std::string> refusal(std::span<const std::uint8_t> address) const;

    // The bytes of a numeric IPv4 or IPv6 address (dotted quad only, as
    // inet_pton reads it).
    static std::optional<std::string> parseNumeric(std::string_view text);

private:
    std::optional<std::string> refusalV4(const std::uint8_t* a, bool direct) const;
    std::optional<std::string> refusalV6(const std::uint8_t* a) const;

    bool m_allowTestAddress;
};
