/*
 * Builds the list of seeds that simulator scenarios run over and labels each run with its seed.
 * simSeeds() reads both environment variables afresh on each call, has addSeedsFrom() expand the
 * list, puts the defaults in front and drops repeats. A bad token is reported on stderr and
 * skipped, so the rest of the list still counts.
 */
#include "THSimSeeds.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

constexpr std::uint64_t kDefaultSeeds[] = { 1, 2, 42, 1234567, 0x5EEDF00D };
// A typo such as "1-100000000" should not hang the suite.
constexpr std::uint64_t kMaxRange = 10000;

bool parseNumber(const std::string& text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 20) {
        return false;
    }
    char* end = nullptr;
    // Base 0 also takes hex and octal, so "0x10" is 16 and "010" is 8. The sign test below is
    // needed because strtoull accepts "-1" and wraps it to a huge value.
    value = std::strtoull(text.c_str(), &end, 0);
    return end && *end == '\0' && text[0] != '-';
}

void addSeedsFrom(const char* list, std::vector<std::uint64_t>& seeds)
{
    std::string text(list);
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream tokens(text);
    std::string token;
    while (tokens >> token) {
        // The search starts at 1 so that a leading minus is not read as a range; "-5" goes whole
        // to parseNumber, which refuses it.
        const auto dash = token.find('-', 1);
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        const bool ok = dash == std::string::npos ? parseNumber(token, first) && parseNumber(token, last)
                                                  : parseNumber(token.substr(0, dash), first)
                && parseNumber(token.substr(dash + 1), last) && first <= last && last - first < kMaxRange;
        if (!ok) {
            std::cerr << "ZOLAN_SIM_SEEDS: ignoring \"" << token << "\"\n";
            continue;
        }
        // Testing for the end after the push lets a range end at the largest 64-bit value, where
        // seed <= last would hold forever.
        for (std::uint64_t seed = first;; ++seed) {
            seeds.push_back(seed);
            if (seed == last) {
                break;
            }
        }
    }
}

} // namespace

std::vector<std::uint64_t> simSeeds()
{
    std::vector<std::uint64_t> seeds;
    const char* only = std::getenv("ZOLAN_SIM_SEEDS_ONLY");
    const char* extra = std::getenv("ZOLAN_SIM_SEEDS");
    if (extra) {
        addSeedsFrom(extra, seeds);
    }
    // The defaults also come back when the list turned out empty, so ONLY=1 cannot leave a suite
    // without seeds.
    if (seeds.empty() || !only || std::strcmp(only, "1") != 0) {
        seeds.insert(seeds.begin(), std::begin(kDefaultSeeds), std::end(kDefaultSeeds));
    }
    // Keep the first occurrence of each seed so gtest names stay unique.
    std::vector<std::uint64_t> unique;
    for (auto seed : seeds) {
        if (std::find(unique.begin(), unique.end(), seed) == unique.end()) {
            unique.push_back(seed);
        }
    }
    return unique;
}

std::string simSeedTrace(std::uint64_t seed)
{
    return "seed=" + std::to_string(seed) + " (replay: ZOLAN_SIM_SEEDS=" + std::to_string(seed)
        + " ZOLAN_SIM_SEEDS_ONLY=1)";
}

void forEachSimSeed(const std::function<void(std::uint64_t seed)>& scenario)
{
    for (auto seed : simSeeds()) {
        SCOPED_TRACE(simSeedTrace(seed));
        // A failed ASSERT returns from the scenario only, so the remaining seeds still run.
        scenario(seed);
    }
}

std::string simSeedName(const ::testing::TestParamInfo<std::uint64_t>& info)
{
    return "seed_" + std::to_string(info.param);
}
