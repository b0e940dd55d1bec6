// The list of strangers' devices heard nearby stays small and fresh, and one
// noisy sender cannot push its neighbours out.

#include "shell/ZLNearbyDevices.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

ZLLocalAnnouncement device(int n)
{
    ZLLocalAnnouncement announcement;
    // Pads the number to 64 hex digits, the length of a real hashname: device(10) ends in "a"
    // after 63 zeros. Different numbers give different devices.
    announcement.hashname = fmt::format("{:064x}", n);
    announcement.port = 42424;
    return announcement;
}

THIPv4Endpoint from(std::uint32_t host)
{
    return { (10u << 24) | host, 42424 };
}

// Keeps the order in which the list returns its entries, so comparisons check the order as well as
// the contents.
std::vector<std::string> hashnames(ZLNearbyDevices& list, std::int64_t now)
{
    std::vector<std::string> out;
    for (const auto& entry : list.entries(now)) {
        out.push_back(entry.announcement.hashname);
    }
    return out;
}

} // namespace

TEST(ZLNearbyDevices, LeastRecentlyHeardMakesRoomAndRefreshingKeepsAnEntry)
{
    ZLNearbyDevices list(3, 120'000, 3);
    list.heard(device(1), from(1), 0);
    list.heard(device(2), from(2), 10);
    list.heard(device(3), from(3), 20);
    // Heard again: it moves to the front and keeps its first time.
    list.heard(device(1), from(9), 30);
    // The list holds three, so one has to go. Device 1 was refreshed at 30, which leaves device 2,
    // last heard at 10, as the oldest.
    list.heard(device(4), from(4), 40);
    EXPECT_EQ(
        hashnames(list, 50), (std::vector<std::string> { device(4).hashname, device(1).hashname, device(3).hashname }));
    auto entries = list.entries(50);
    EXPECT_EQ(entries[1].firstHeardMillis, 0);
    EXPECT_EQ(entries[1].lastHeardMillis, 30);
    EXPECT_EQ(entries[1].endpoint, from(9)) << "the latest address counts";
}

TEST(ZLNearbyDevices, EntriesExpireWhenNotHeard)
{
    ZLNearbyDevices list(8, 120'000);
    list.heard(device(1), from(1), 0);
    list.heard(device(2), from(2), 60'000);
    // Device 1 is 119,999 ms old here and still listed. One millisecond later it reaches the limit
    // and is gone.
    EXPECT_EQ(list.entries(119'999).size(), 2u);
    EXPECT_EQ(hashnames(list, 120'000), std::vector<std::string> { device(2).hashname });
    list.heard(device(2), from(2), 170'000);
    // Being heard at 170,000 restarts the lifetime, which now ends at 290,000 and not at 180,000.
    EXPECT_EQ(list.entries(289'999).size(), 1u);
    EXPECT_TRUE(list.entries(290'000).empty());
}

TEST(ZLNearbyDevices, AFloodingSenderHoldsOnlyItsShare)
{
    ZLNearbyDevices list;
    list.heard(device(1), from(1), 0);
    list.heard(device(2), from(2), 0);
    // Ten thousand different devices, all from one address, with the size checked after every one.
    for (int n = 100; n < 10'100; ++n) {
        list.heard(device(n), from(66), n);
        ASSERT_LE(list.size(), ZLNearbyDevices::kDefaultCapacity);
    }
    auto names = hashnames(list, 10'100);
    // The two quiet neighbours plus the flooder's full share. Neighbours heard at 0 must still be
    // within the default lifetime at 10,100.
    EXPECT_EQ(names.size(), 2u + ZLNearbyDevices::kDefaultPerAddress);
    EXPECT_NE(std::find(names.begin(), names.end(), device(1).hashname), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), device(2).hashname), names.end());

    // Many senders, each with a few: the cap holds.
    for (std::uint32_t host = 100; host < 200; ++host) {
        for (int n = 0; n < 3; ++n) {
            // Multiplying by ten keeps the numbers of different hosts apart: 1000 to 1002 for host
            // 100, 1010 to 1012 for the next. That offers 300 devices in all.
            list.heard(device(int(host * 10 + n)), from(host), 20'000 + host);
        }
    }
    EXPECT_EQ(list.size(), ZLNearbyDevices::kDefaultCapacity);
}
