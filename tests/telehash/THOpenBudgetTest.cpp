// The open budget: per source address, in total, and the bounded table of
// sources. Each case is a script of opens at given times; every step says
// whether that open may be processed.

#include "control/THOpenBudget.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Step
{
    std::int64_t atMillis;
    // nullopt: through a relay.
    std::optional<std::uint32_t> source;
    bool admitted;
};

struct BudgetCase
{
    const char* name;
    THOpenLimits limits;
    std::vector<Step> steps;
    THOpenBudget::Counts counts;
};

THOpenLimits limits(std::uint64_t perSourcePerSecond, std::uint64_t perSourceBurst, std::uint64_t totalPerSecond,
    std::uint64_t totalBurst, std::size_t maxSources = 4096)
{
    return { perSourcePerSecond, perSourceBurst, totalPerSecond, totalBurst, maxSources };
}

constexpr std::uint32_t kX = 0x7f000002;
constexpr std::uint32_t kY = 0x7f000003;
constexpr std::uint32_t kZ = 0x7f000004;

class THOpenBudgetTest : public ::testing::TestWithParam<BudgetCase>
{
};

} // namespace

TEST_P(THOpenBudgetTest, AdmitsWithinBothBudgets)
{
    const BudgetCase& c = GetParam();
    THOpenBudget budget(c.limits);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const std::uint32_t* source = step.source ? &*step.source : nullptr;
        EXPECT_EQ(budget.admit(source, step.atMillis), step.admitted) << "step " << i;
    }
    EXPECT_EQ(budget.counts().admitted, c.counts.admitted);
    EXPECT_EQ(budget.counts().overSourceBudget, c.counts.overSourceBudget);
    EXPECT_EQ(budget.counts().overTotalBudget, c.counts.overTotalBudget);
    EXPECT_LE(budget.trackedSources(), c.limits.maxSources);
}

INSTANTIATE_TEST_SUITE_P(Table, THOpenBudgetTest,
    ::testing::Values(
        // One source runs out; another is still served; the first refills
        // with time, to its burst and no further.
        BudgetCase { "perSource", limits(2, 2, 100, 100),
            { { 0, kX, true }, { 0, kX, true }, { 0, kX, false }, { 10, kY, true }, { 499, kX, false },
                { 500, kX, true }, { 5000, kX, true }, { 5000, kX, true }, { 5000, kX, false } },
            { 6, 3, 0 } },
        // Many sources, each within its own budget, share the total.
        BudgetCase { "total", limits(10, 10, 3, 3),
            { { 0, kX, true }, { 0, kY, true }, { 0, kZ, true }, { 0, kX, false }, { 0, std::nullopt, false },
                { 334, kY, true }, { 334, kZ, false } },
            { 4, 0, 3 } },
        // A refusal by the total takes nothing from the source's budget.
        BudgetCase { "refusedTakesNothing", limits(1, 1, 1, 1),
            { { 0, kX, true }, { 0, kY, false }, { 0, kY, false }, { 1000, kY, true } }, { 2, 0, 2 } },
        // Relayed opens count towards the total only.
        BudgetCase { "relayed", limits(1, 1, 3, 3),
            { { 0, std::nullopt, true }, { 0, std::nullopt, true }, { 0, kX, true }, { 0, std::nullopt, false } },
            { 3, 0, 1 } },
        // The table of sources stays bounded; a forgotten source starts
        // over with a full budget.
        BudgetCase { "boundedSources", limits(1, 1, 100, 100, 2),
            { { 0, kX, true }, { 0, kX, false }, { 0, kY, true }, { 0, kZ, true }, { 0, kX, true }, { 0, kZ, false } },
            { 4, 2, 0 } }),
    [](const auto& info) { return std::string(info.param.name); });
