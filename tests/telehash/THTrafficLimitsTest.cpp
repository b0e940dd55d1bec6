// The small limiters behind what a peer can make us send or compute: the
// sliding event window, event budgets and the introduction budget.

#include "control/THEventWindow.h"
#include "relay/THConnectBudget.h"
#include "relay/THRateBudget.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(THEventWindow, TwoRoundsTwoSecondsApartPassAThirdWaitsForTheWindow)
{
    THEventWindow window(2, 10000);
    const std::vector<std::pair<std::int64_t, bool>> steps {
        { 0, true }, // first negotiation round
        { 2000, true }, // second round, 2 s later
        { 2500, false },
        { 9999, false },
        { 10000, true }, // the first has left the window
        { 11000, false },
        { 12000, true },
        { 100000, true },
        { 100001, true },
        { 100002, false },
    };
    for (const auto& [at, expected] : steps) {
        EXPECT_EQ(window.take(at), expected) << "at " << at;
    }
}

TEST(THRateBudget, EventBudgetsBurstThenRefillAtTheirRate)
{
    // Three per minute, at most two at once.
    auto budget = THRateBudget::events(3, 60000, 2);
    EXPECT_TRUE(budget.spend(0, 0));
    EXPECT_TRUE(budget.spend(0, 0));
    EXPECT_FALSE(budget.spend(0, 0));
    EXPECT_FALSE(budget.spend(19999, 0));
    EXPECT_TRUE(budget.spend(20000, 0));
    EXPECT_FALSE(budget.spend(20001, 0));
    // A long pause refills to the burst, no further.
    EXPECT_TRUE(budget.spend(10'000'000, 0));
    EXPECT_TRUE(budget.spend(10'000'000, 0));
    EXPECT_FALSE(budget.spend(10'000'000, 0));
}

TEST(THConnectBudget, EachIntroducerAndAllTogetherAreBounded)
{
    THConnectBudget budget;
    std::size_t fromOne = 0;
    for (int i = 0; i < 1000; ++i) {
        fromOne += budget.admit("one", 0) ? 1 : 0;
    }
    EXPECT_EQ(fromOne, THConnectBudget::kPerIntroducerBurst);

    // Many introducers at once share the total.
    std::size_t fromMany = 0;
    for (int i = 0; i < 1000; ++i) {
        fromMany += budget.admit("introducer " + std::to_string(i), 0) ? 1 : 0;
    }
    EXPECT_EQ(fromOne + fromMany, THConnectBudget::kTotalBurst);

    // Over a minute at full speed, one introducer gets its burst plus its
    // rate, and no more.
    THConnectBudget fresh;
    std::size_t overAMinute = 0;
    for (std::int64_t at = 0; at <= 60000; at += 10) {
        overAMinute += fresh.admit("one", at) ? 1 : 0;
    }
    EXPECT_EQ(overAMinute, THConnectBudget::kPerIntroducerBurst + THConnectBudget::kPerIntroducerPerMinute);
}

} // namespace
