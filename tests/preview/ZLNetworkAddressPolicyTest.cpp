/*
 * Checks which textual addresses the policy accepts, by running one table of addresses through two
 * policy objects, one built with false and one with true. A row carries the address and the answer
 * expected from each object, so adding a case means adding a row. The address text also serves as
 * the failure message and as the base of the test's name.
 */
#include "chat/ZLNetworkAddressPolicy.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct AddressCase
{
    const char* address;
    // Expected answer from the policy built with false.
    bool allowed;
    // With the test option: only 127.0.0.2 itself changes.
    bool allowedForTests;
};

class AddressPolicy : public testing::TestWithParam<AddressCase>
{
};

TEST_P(AddressPolicy, RefusesEveryNonPublicRange)
{
    const auto& c = GetParam();
    // Both checks are EXPECT, so a wrong answer from the first policy does not hide the second
    // one's.
    EXPECT_EQ(ZLNetworkAddressPolicy(false).isAllowedText(c.address), c.allowed) << c.address;
    EXPECT_EQ(ZLNetworkAddressPolicy(true).isAllowedText(c.address), c.allowedForTests) << c.address;
}

INSTANTIATE_TEST_SUITE_P(Table, AddressPolicy,
    testing::Values(AddressCase { "93.184.216.34", true, true }, AddressCase { "8.8.8.8", true, true },
        AddressCase { "2606:2800:220:1:248:1893:25c8:1946", true, true },
        // Loopback, in its plain and IPv6 spellings.
        AddressCase { "127.0.0.1", false, false }, AddressCase { "127.0.0.2", false, true },
        AddressCase { "127.255.255.254", false, false }, AddressCase { "::1", false, false },
        AddressCase { "::ffff:127.0.0.1", false, false }, AddressCase { "::ffff:127.0.0.2", false, false },
        AddressCase { "::127.0.0.1", false, false }, AddressCase { "::ffff:0:127.0.0.1", false, false },
        AddressCase { "64:ff9b::127.0.0.1", false, false }, AddressCase { "2002:7f00:1::", false, false },
        // Unspecified and "this network".
        AddressCase { "0.0.0.0", false, false }, AddressCase { "0.1.2.3", false, false },
        AddressCase { "::", false, false },
        // Private, shared (CGNAT), link-local (cloud metadata).
        AddressCase { "10.1.2.3", false, false }, AddressCase { "172.16.0.1", false, false },
        AddressCase { "172.31.255.255", false, false }, AddressCase { "172.32.0.1", true, true },
        AddressCase { "192.168.1.1", false, false }, AddressCase { "100.64.0.1", false, false },
        AddressCase { "100.127.255.255", false, false }, AddressCase { "100.128.0.1", true, true },
        AddressCase { "169.254.169.254", false, false }, AddressCase { "::ffff:169.254.169.254", false, false },
        AddressCase { "::ffff:10.0.0.1", false, false }, AddressCase { "::ffff:93.184.216.34", true, true },
        // Multicast, reserved and broadcast.
        AddressCase { "224.0.0.1", false, false }, AddressCase { "239.255.255.250", false, false },
        AddressCase { "240.0.0.1", false, false }, AddressCase { "255.255.255.255", false, false },
        // IPv6 unique-local, link-local, site-local, multicast, documentation.
        AddressCase { "fc00::1", false, false }, AddressCase { "fd12:3456::1", false, false },
        AddressCase { "fe80::1", false, false }, AddressCase { "febf::1", false, false },
        AddressCase { "fec0::1", false, false }, AddressCase { "ff02::1", false, false },
        AddressCase { "2001:db8::1", false, false }, AddressCase { "64:ff9b:1::1", false, false },
        // Not numeric addresses at all.
        AddressCase { "localhost", false, false }, AddressCase { "2130706433", false, false },
        AddressCase { "", false, false }),
    [](const auto& info) {
        std::string name = info.param.address;
        for (auto& c : name) {
            // GoogleTest accepts only letters, digits and underscores in these names. The cast
            // matters because isalnum is undefined for negative char values.
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        // The index keeps names distinct when two addresses reduce to the same text, and gives the
        // empty address a usable one. "::1" at index 6 becomes "a__1_6".
        return "a" + name + "_" + std::to_string(info.index);
    });

} // namespace
