#pragma once

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// Seeds every simulator scenario runs over. A handful by default; more from
// ZOLAN_SIM_SEEDS, a list of numbers and ranges ("7,1000-1049"). With
// ZOLAN_SIM_SEEDS_ONLY=1 the defaults are left out, to replay one failing seed.
std::vector<std::uint64_t> simSeeds();

// Trace text naming the seed and how to replay it.
std::string simSeedTrace(std::uint64_t seed);

// Runs `scenario` once per seed under a SCOPED_TRACE naming the seed.
void forEachSimSeed(const std::function<void(std::uint64_t seed)>& scenario);

// For parameterised suites:
//   class MyTest : public THSimSeedTest {};
//   TEST_P(MyTest, Works) { THSimulator sim(seed()); ... }
//   INSTANTIATE_TEST_SUITE_P(Seeds, MyTest, ::testing::ValuesIn(simSeeds()), simSeedName);
// gtest names each instance "seed_<n>", so a failure shows its seed.
std::string simSeedName(const ::testing::TestParamInfo<std::uint64_t>& info);

class THSimSeedTest : public ::testing::TestWithParam<std::uint64_t>
{
protected:
    std::uint64_t seed() const { return GetParam(); }
};
