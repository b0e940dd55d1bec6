// How a friend is named and shown for comparison out of band.

#include "friends/ZLFriend.h"

#include <gtest/gtest.h>

TEST(ZLFriendNames, DisplayNameFollowsTheSetting)
{
    struct Case
    {
        const char* setting;
        nlohmann::json profile;
        std::optional<std::string> alias;
        const char* expected;
    };
    // The rows also fix the edge cases: an alias wins over any setting, a missing last name leaves
    // no separator behind, and a nickname stands in when there are no names. First and last names
    // are recased ("ALPHA" gives "Alpha") while a nickname is shown as written, and values that
    // are not strings count as absent.
    const Case cases[] = {
        { "lastFirst", { { "firstname", "alpha" }, { "lastname", "beta" } }, {}, "Beta, Alpha" },
        { "firstLast", { { "firstname", "alpha" }, { "lastname", "beta" } }, {}, "Alpha Beta" },
        { "firstLast", { { "firstname", "alpha" } }, {}, "Alpha" },
        { "first", { { "firstname", "ALPHA" }, { "lastname", "beta" } }, {}, "Alpha" },
        { "nickname", { { "firstname", "alpha" }, { "nickname", "al" } }, {}, "al" },
        { "lastFirst", { { "nickname", "alpha" } }, {}, "alpha" },
        { "firstLast", nlohmann::json::object(), {}, "Unresolved" },
        { "firstLast", { { "firstname", 7 }, { "nickname", nullptr } }, {}, "Unresolved" },
        { "firstLast", { { "firstname", "alpha" } }, "the one", "the one" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(ZLFriend::displayNameFor(c.profile, c.alias, c.setting), c.expected);
    }
}

TEST(ZLFriendNames, FingerprintGroupsFourHexDigits)
{
    const std::string hashname = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    // 64 digits make 16 groups with 15 spaces between them, 79 characters in all.
    EXPECT_EQ(ZLFriend::fingerprintOf(hashname),
        "0123 4567 89ab cdef 0123 4567 89ab cdef 0123 4567 89ab cdef 0123 4567 89ab cdef");
}
