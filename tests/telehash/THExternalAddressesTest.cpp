// Which addresses other nodes report for us are believed and advertised.

#include "control/THExternalAddresses.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Feeds timed address reports to a THExternalAddresses and checks which addresses it then
// believes. Time is passed in as plain milliseconds, so lapsing needs no waiting. The table-driven
// test replays a row's reports into a new object and compares the ips it gets back; a separate
// test floods one object with reports from single peers and then lets them all expire.
nlohmann::json at(const std::string& ip, int port = 42424)
{
    return { { "type", "ipv4" }, { "ip", ip }, { "port", port } };
}

struct Report
{
    std::int64_t atMillis;
    const char* reporter;
    bool seed;
    const char* ip;
};

struct AddressRow
{
    // Becomes part of the test's name, so it must be unique among the rows and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<Report> reports;
    std::int64_t askedAtMillis;
    std::vector<std::string> believed; // ips, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AddressRow; without it a failing row is printed as raw bytes.
void PrintTo(const AddressRow& row, std::ostream* os)
{
    *os << row.name;
}

class THExternalAddressesRows : public ::testing::TestWithParam<AddressRow>
{
};

constexpr std::int64_t kLife = THExternalAddresses::kLifeMillis;

TEST_P(THExternalAddressesRows, BelievesSeedsAndPairsOfPeersOnly)
{
    const AddressRow& row = GetParam();
    THExternalAddresses addresses;
    for (const auto& report : row.reports) {
        addresses.report(report.reporter, report.seed, at(report.ip), report.atMillis);
    }
    std::vector<std::string> believed;
    for (const auto& address : addresses.believed(row.askedAtMillis)) {
        believed.push_back(address["ip"].get<std::string>());
    }
    // Compares whole vectors, so a wrong order or an extra address fails too.
    EXPECT_EQ(believed, row.believed);
}

// A report made at 0 no longer counts at exactly kLife. In the last row .3 and .4 have two backers
// each, and .3 leads because its newest report is from 8, against 7 for .4. Address .2 also has
// two, but its newest is from 4, and it falls off the list of four.
INSTANTIATE_TEST_SUITE_P(Rows, THExternalAddressesRows,
    ::testing::Values(AddressRow { "one_peer_is_not_enough", { { 0, "p1", false, "6.6.6.6" } }, 1, {} },
        AddressRow { "a_seed_is_enough", { { 0, "s", true, "203.0.113.5" } }, 1, { "203.0.113.5" } },
        AddressRow { "two_peers_agree", { { 0, "p1", false, "203.0.113.5" }, { 5, "p2", false, "203.0.113.5" } }, 10,
            { "203.0.113.5" } },
        AddressRow { "one_peer_repeating_itself_is_still_one",
            { { 0, "p1", false, "6.6.6.6" }, { 5, "p1", false, "6.6.6.6" }, { 9, "p1", false, "6.6.6.6" } }, 10, {} },
        AddressRow { "reports_lapse", { { 0, "s", true, "203.0.113.5" } }, kLife, {} },
        AddressRow { "repeated_reports_keep_it",
            { { 0, "s", true, "203.0.113.5" }, { kLife - 1, "s", true, "203.0.113.5" } }, kLife + 5,
            { "203.0.113.5" } },
        AddressRow { "agreement_lapses_with_one_of_the_two",
            { { 0, "p1", false, "203.0.113.5" }, { kLife / 2, "p2", false, "203.0.113.5" } }, kLife + 1, {} },
        // A peer's reports count for its two newest addresses only: its
        // third pushes out its first, so it can no longer back a friend's.
        AddressRow { "a_peer_backs_at_most_two_addresses",
            { { 0, "p1", false, "6.6.6.1" }, { 1, "p1", false, "6.6.6.2" }, { 2, "p1", false, "6.6.6.3" },
                { 3, "p2", false, "6.6.6.1" } },
            4, {} },
        AddressRow { "seed_first_then_most_backed_then_newest",
            { { 0, "p1", false, "198.51.100.1" }, { 1, "p2", false, "198.51.100.1" },
                { 2, "p3", false, "198.51.100.1" }, { 3, "p4", false, "198.51.100.2" },
                { 4, "p5", false, "198.51.100.2" }, { 5, "p6", false, "198.51.100.3" },
                { 6, "p6", false, "198.51.100.4" }, { 7, "p7", false, "198.51.100.4" },
                { 8, "p7", false, "198.51.100.3" }, { 9, "s", true, "203.0.113.9" } },
            10, { "203.0.113.9", "198.51.100.1", "198.51.100.3", "198.51.100.4" } }),
    [](const ::testing::TestParamInfo<AddressRow>& info) { return std::string(info.param.name); });

TEST(THExternalAddresses, ManyPeersCannotPushOutASeedsReportOrGrowWithoutBound)
{
    THExternalAddresses addresses;
    addresses.report("seed", true, at("203.0.113.5"), 0);
    for (int i = 0; i < 10000; ++i) {
        addresses.report(
            "peer" + std::to_string(i), false, at("6.6." + std::to_string(i / 250) + "." + std::to_string(i % 250)), i);
    }
    EXPECT_LE(addresses.reportCount(), THExternalAddresses::kMaxReports);
    auto believed = addresses.believed(10000);
    // Must be an ASSERT: indexing an empty result below would be undefined.
    ASSERT_EQ(believed.size(), 1u);
    EXPECT_EQ(believed[0]["ip"], "203.0.113.5");
    EXPECT_EQ(addresses.nextExpiry(), std::optional<std::int64_t>(kLife));
    // The last peer reported at 9999, so by now its report has lapsed as well.
    addresses.expire(10000 + kLife);
    EXPECT_EQ(addresses.reportCount(), 0u);
    EXPECT_FALSE(addresses.nextExpiry());
}

} // namespace
