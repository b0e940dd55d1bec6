// The limiter for log lines that other nodes can trigger.

#include "log/CLCLogBudget.h"

#include "THTestContext.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Burst
{
    std::int64_t atMillis;
    int lines;
    const char* kind; // format text: "a {}" or "b {}"
};

struct BudgetRow
{
    const char* name;
    std::vector<Burst> bursts;
    // Totals over all bursts of the row, not counting the summary lines.
    std::size_t writtenA;
    std::size_t writtenB;
    // "suppressed N similar messages" lines, in order.
    std::vector<std::string> summaries;
};

void PrintTo(const BudgetRow& row, std::ostream* os)
{
    *os << row.name;
}

class CLCLogBudgetRows : public ::testing::TestWithParam<BudgetRow>
{
};

// Three lines per second per kind.
TEST_P(CLCLogBudgetRows, WritesUpToTheBudgetPerKindThenOneSummary)
{
    const BudgetRow& row = GetParam();
    THTestClock clock;
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    // Three lines per kind in a window of 1000 ms. The budget gets the address of the clock, so
    // the times set in the loop below take effect at the next line.
    CLCLogBudget budget(&clock, 3, 1000);
    for (const auto& burst : row.bursts) {
        clock.monotonic = burst.atMillis;
        for (int i = 0; i < burst.lines; ++i) {
            // The budget tells kinds apart by the format text, not by the finished line. All
            // values of i therefore count against the same kind.
            if (std::string(burst.kind) == "a {}") {
                CLCLogLimited(budget, logger, CLCLevel::Warning, "a {}", i);
            } else {
                CLCLogLimited(budget, logger, CLCLevel::Warning, "b {}", i);
            }
        }
    }
    std::size_t writtenA = 0;
    std::size_t writtenB = 0;
    std::vector<std::string> summaries;
    for (const auto& line : sink.lines()) {
        // A prefix test: rfind with position 0 can match only at the start. Summaries begin with
        // another word and fall through to the last branch, even though they quote the format.
        if (line.text.rfind("a ", 0) == 0) {
            ++writtenA;
        } else if (line.text.rfind("b ", 0) == 0) {
            ++writtenB;
        } else {
            summaries.push_back(line.text);
            // A summary carries the level of the lines it stands for.
            EXPECT_EQ(line.level, CLCLevel::Warning);
        }
    }
    EXPECT_EQ(writtenA, row.writtenA);
    EXPECT_EQ(writtenB, row.writtenB);
    EXPECT_EQ(summaries, row.summaries);
}

// In the flood row 3 of 1000 lines are written; the line at 1000 ms ends the window, brings the
// summary for the other 997 and is written itself, making 4. In the row starting at 900 ms, the
// lines at 1100 still fall into the first window, while 1900 opens a new one: 3 + 2 = 5. A summary
// needs a later line to trigger it, so the row ending at 10 ms has none, although each kind lost
// two lines.
INSTANTIATE_TEST_SUITE_P(Rows, CLCLogBudgetRows,
    ::testing::Values(BudgetRow { "under_budget", { { 0, 3, "a {}" } }, 3, 0, {} },
        BudgetRow { "flood_is_cut_and_summarised_in_the_next_window", { { 0, 1000, "a {}" }, { 1000, 1, "a {}" } }, 4,
            0, { "suppressed 997 similar messages: a {}" } },
        BudgetRow { "kinds_have_budgets_of_their_own", { { 0, 5, "a {}" }, { 10, 5, "b {}" } }, 3, 3, {} },
        // A line of another kind closes the ended windows of all kinds.
        BudgetRow { "summary_written_by_another_kind", { { 0, 5, "a {}" }, { 1500, 1, "b {}" } }, 3, 1,
            { "suppressed 2 similar messages: a {}" } },
        // The window starts with its first line, not on a fixed grid.
        BudgetRow { "window_runs_from_its_first_line", { { 900, 3, "a {}" }, { 1100, 2, "a {}" }, { 1900, 2, "a {}" } },
            5, 0, { "suppressed 2 similar messages: a {}" } },
        BudgetRow {
            "steady_trickle_within_budget", { { 0, 3, "a {}" }, { 1000, 3, "a {}" }, { 2000, 3, "a {}" } }, 9, 0, {} }),
    [](const ::testing::TestParamInfo<BudgetRow>& info) { return std::string(info.param.name); });

TEST(CLCLogBudget, LinesTheFilterDropsDoNotSpendTheBudget)
{
    THTestClock clock;
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    logger.setFilter(CLCLevel::Info);
    CLCLogBudget budget(&clock, 2, 1000);
    for (int i = 0; i < 10; ++i) {
        CLCLogLimited(budget, logger, CLCLevel::Debug, "same {}", i);
    }
    // The filter is asked before the budget, so the ten dropped lines are neither written nor
    // counted as suppressed.
    EXPECT_EQ(budget.suppressed("same {}"), 0u);
    logger.setFilter(CLCLevel::Debug);
    CLCLogLimited(budget, logger, CLCLevel::Debug, "same {}", 1);
    CLCLogLimited(budget, logger, CLCLevel::Debug, "same {}", 2);
    // Both lines fit the budget of 2, which shows that nothing was spent while the filter was at
    // Info.
    EXPECT_EQ(sink.lines().size(), 2u);
}

struct CutRow
{
    std::string text;
    std::size_t limit;
    std::string expected;
};

TEST(CLCLogBudget, CutShortensAndDefusesPeerText)
{
    // The limit applies to the kept text and the dots come on top: 12 characters with limit 10
    // become 10 + 3 = 13. A text of exactly the limit stays whole. Each control character turns
    // into one question mark, so a line break cannot start a new log line and an escape sequence
    // loses its effect.
    const CutRow rows[] = {
        { "short", 10, "short" },
        { "exactly10!", 10, "exactly10!" },
        { "eleven chars", 10, "eleven cha..." },
        { "line\nbreak\rand\x1b[31mcolour", 40, "line?break?and?[31mcolour" },
        { std::string(5000, 'x'), 80, std::string(80, 'x') + "..." },
        { "", 5, "" },
    };
    for (const auto& row : rows) {
        // Shows at most 20 characters on failure, as one row is 5000 long.
        EXPECT_EQ(CLCLogBudget::cut(row.text, row.limit), row.expected) << row.text.substr(0, 20);
    }
}

} // namespace
