/*
 * Feeds one limiter explicit times, so each verdict depends on the admissions before it and the
 * calls must keep their order.
 */
#include "chat/ZLChatRateLimiter.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(limiter.admit("b", 1001)) << "b still has one in the window and the total is full";
    // The entry from 10 has aged out; refused calls took no slot.
    EXPECT_TRUE(limiter.admit("b", 1010));
    EXPECT_FALSE(limiter.admit("b", 1020));
}
