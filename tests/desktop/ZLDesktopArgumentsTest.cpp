/*
 * Checks the two gates that text from outside passes on its way into the program: the command line
 * parser and the filter for handed-over URLs. Both tests walk a table of inputs with the expected
 * verdict. A refused command line must also come with an error text, and an accepted one must
 * yield the exact command, seed group flag, data folder and URL.
 */
#include "ZLDesktopArguments.h"

#include "ZLHandoverURL.h"

#include <gtest/gtest.h>

using Command = ZLDesktopArguments::Command;

TEST(ZLDesktopArguments, ParsesTheCommandLine)
{
    struct Case
    {
        std::vector<std::string> arguments;
        bool valid;
        Command command;
        bool selectSeedGroup;
        std::string dataDir;
        std::string url;
    };
    // In the rows marked false the last four fields are only fillers, as the loop moves on before
    // comparing them.
    const Case cases[] = {
        { {}, true, Command::Run, false, "", "" },
        { { "--version" }, true, Command::Version, false, "", "" },
        { { "--help" }, true, Command::Help, false, "", "" },
        { { "--select-seed-group", "--data-dir", "/tmp/p" }, true, Command::Run, true, "/tmp/p", "" },
        { { "--data-dir=/tmp/q", "thtp://abc/profile" }, true, Command::Run, false, "/tmp/q", "thtp://abc/profile" },
        { { "thchat:deadbeef" }, true, Command::Run, false, "", "thchat:deadbeef" },
        { { "--data-dir" }, false, Command::Run, false, "", "" },
        { { "--data-dir=" }, false, Command::Run, false, "", "" },
        { { "--bogus" }, false, Command::Run, false, "", "" },
        { { "-platform", "offscreen" }, false, Command::Run, false, "", "" },
        { { "http://example.com/" }, false, Command::Run, false, "", "" },
        { { "thtp://a/", "thtp://b/" }, false, Command::Run, false, "", "" },
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& argument : c.arguments) {
            joined += argument + " ";
        }
        SCOPED_TRACE(joined);
        std::string error;
        auto parsed = ZLDesktopArguments::parse(c.arguments, error);
        // Has to be an ASSERT: the lines below dereference parsed, which would be empty if a valid
        // row were refused.
        ASSERT_EQ(parsed.has_value(), c.valid) << error;
        if (!c.valid) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(parsed->command, c.command);
        EXPECT_EQ(parsed->selectSeedGroup, c.selectSeedGroup);
        EXPECT_EQ(parsed->dataDir, c.dataDir);
        EXPECT_EQ(parsed->url, c.url);
    }
}

TEST(ZLHandoverURL, AcceptsOnlyOurSchemesInPrintableASCII)
{
    const std::string longest = "thtp://" + std::string(ZLHandoverURL::kMaxLength - 7, 'a');
    const std::pair<std::string, bool> cases[] = {
        { "thtp://0123/profile/thumbnail.png", true },
        { "THCHAT:abcd", true },
        { "thchat://x", true },
        { longest, true },
        { longest + "a", false },
        { "http://example.com/", false },
        { "thtpx://a", false },
        { "thtp", false },
        { "", false },
        { "thtp://a b", false },
        { "thtp://a\tb", false },
        { "thtp://\x7f", false },
        { "thtp://caf\xc3\xa9", false },
        { std::string("thtp://a\0b", 10), false },
    };
    for (const auto& [url, acceptable] : cases) {
        EXPECT_EQ(ZLHandoverURL::isAcceptable(url), acceptable) << ZLHandoverURL::shown(url);
    }
    EXPECT_EQ(ZLHandoverURL::shown("a\nb"), "a?b");
    // Of 100 characters the first 80 are kept and "..." is added, which makes 83.
    EXPECT_EQ(ZLHandoverURL::shown(std::string(100, 'x')), std::string(80, 'x') + "...");
}
