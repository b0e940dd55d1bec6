/*
 * Checks two parts of the chat registry without a network: a table of texts goes through the
 * identifier parser, and one limiter is asked at explicit, rising times.
 */
#include "chat/ZLChatIdentifier.h"
#include "chat/ZLChatRateLimiter.h"

#include <gtest/gtest.h>

TEST(ZLChatIdentifier, OnlyEightHexDigitsAtAHashnameNameAChat)
{
    const std::string host(64, 'a');
    struct Case
    {
        std::string text;
        bool valid;
    };
    // The accepted form is eight lowercase hex digits, one @ and 64 hex digits. The dotted text
    // also has eight characters before the @, so its length alone cannot reject it.
    const Case cases[] = {
        { "0a1b2c3d@" + host, true },
        { "0A1B2C3D@" + host, false },
        { "0a1b2c3@" + host, false },
        { "0a1b2c3d0@" + host, false },
        { "../../..@" + host, false },
        { "0a1b2c3d@" + host.substr(1), false },
        { "0a1b2c3d@" + host + "/", false },
        { "0a1b2c3d@" + host + "@" + host, false },
        { "0a1b2c3d" + host, false },
        { "", false },
        { std::string("0a1b2c3d@") + std::string(63, 'a') + "g", false },
    };
    for (const auto& c : cases) {
        auto parsed = ZLChatIdentifier::parse(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->chatIdentifier, "0a1b2c3d");
            EXPECT_EQ(parsed->hostHashname, host);
            EXPECT_EQ(parsed->full(), c.text);
        }
    }
}

TEST(ZLChatRateLimiter, NewSessionsAreLimitedPerDeviceAndInTotalOverAWindow)
{
    ZLChatRateLimiter limiter({ 2, 3, 1000 });
    EXPECT_TRUE(limiter.admit("b", 0));
    EXPECT_TRUE(limiter.admit("b", 10));
    EXPECT_FALSE(limiter.admit("b", 20)) << "per device";
    EXPECT_TRUE(limiter.admit("c", 30));
    EXPECT_FALSE(limiter.admit("d", 40)) << "in total";
    // The window slides: the first admission expires first.
    EXPECT_TRUE(limiter.admit("d", 1000));
    // Admissions at 10, 30 and 1000 fill the total of 3.
    EXPECT_FALSE(limiter.admit("b", 1001)) << "b still has one in the window and the total is full";
    EXPECT_TRUE(limiter.admit("b", 1010));
    // Now 30, 1000 and 1010 fill the total, though b holds just one.
    EXPECT_FALSE(limiter.admit("b", 1020));
}
