/*
 * Exercises chat helpers directly, without simulated devices: roster parsing and digesting, the
 * checks on ids and file names, the chain that hands out message ids, and the reading of a packet
 * into a message. One id form links the tests, eight lower-case hex digits, a comma and a number:
 * the roster holds such ids as values, the chain produces them, and a packet with a malformed one
 * is refused.
 */
#include "chat/ZLChatIdChain.h"
#include "chat/ZLChatIdentifiers.h"
#include "chat/ZLChatMessage.h"
#include "chat/ZLChatRoster.h"
#include "protocol/ZLPacket.h"
#include "storage/ZLDatabaseController.h"

#include <gtest/gtest.h>

// The text is made of key,value pairs sorted by value first: "0123abcd,1000", then "block", then
// "invited". The two invited keys tie on value, so the b key goes before the c key although it is
// given later.
TEST(ZLChatRoster, DigestOrdersByValueThenKey)
{
    std::string ha(64, 'a'), hb(64, 'b'), hc(64, 'c');
    ZLChatRoster::Entries entries { { "*", "block" }, { ha, "0123abcd,1000" }, { hc, "invited" }, { hb, "invited" } };
    EXPECT_EQ(ZLChatRoster::digestText(entries), ha + ",0123abcd,1000,*,block," + hb + ",invited," + hc + ",invited");
    EXPECT_EQ(ZLChatRoster::digest(entries), ZLDatabaseController::murmurHash(ZLChatRoster::digestText(entries)));
    // A fixed value for the hash itself. The check above has murmurHash on both sides and would
    // still pass if the hash function changed.
    EXPECT_EQ(ZLDatabaseController::murmurHash("abc"), "fa93ddb3");
}

// The good row also carries "status" and "path", which are not roster keys and must not make the
// parse fail. The "*" entry is required even when a valid member is present.
TEST(ZLChatRoster, ParseRefusesBadEntries)
{
    std::string h(64, 'd');
    struct Case
    {
        const char* name;
        nlohmann::json document;
        bool ok;
    };
    std::vector<Case> cases {
        { "good", { { "*", "block" }, { h, "0123abcd,999" }, { "status", 200 }, { "path", "/x" } }, true },
        { "no star", { { h, "invited" } }, false },
        { "short key", { { "*", "block" }, { "abc", "invited" } }, false },
        { "upper hex key", { { "*", "block" }, { std::string(64, 'D'), "invited" } }, false },
        { "bad value", { { "*", "block" }, { h, "owner" } }, false },
        { "number value", { { "*", "block" }, { h, 5 } }, false },
        { "not an object", nlohmann::json::array(), false },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZLChatRoster::parse(c.document, nullptr).has_value(), c.ok) << c.name;
    }
}

TEST(ZLChatIdentifiers, Checks)
{
    EXPECT_TRUE(ZLChatIdentifiers::isMessageID("0123abcd,1000"));
    // The number after the comma may be negative.
    EXPECT_TRUE(ZLChatIdentifiers::isMessageID("0123abcd,-5"));
    EXPECT_FALSE(ZLChatIdentifiers::isMessageID("0123abc,1000"));
    EXPECT_FALSE(ZLChatIdentifiers::isMessageID("0123ABCD,1000"));
    EXPECT_FALSE(ZLChatIdentifiers::isMessageID("0123abcd,12345678901"));
    EXPECT_FALSE(ZLChatIdentifiers::isMessageID("0123abcd,"));
    EXPECT_FALSE(ZLChatIdentifiers::isMessageID("../../x,1"));
    EXPECT_TRUE(ZLChatIdentifiers::isFullChatIdentifier("0123abcd@" + std::string(64, 'e')));
    EXPECT_FALSE(ZLChatIdentifiers::isFullChatIdentifier("0123abcd@" + std::string(63, 'e')));
    // "../../.." is exactly eight characters long, so a length check alone would accept it; the
    // characters have to be checked as well.
    EXPECT_FALSE(ZLChatIdentifiers::isFullChatIdentifier("../../..@" + std::string(64, 'e')));
    for (const char* bad : { "", ".", "..", "a/b", "a\\b", "a\nb" }) {
        EXPECT_FALSE(ZLChatIdentifiers::isPlainFileName(bad)) << bad;
    }
    EXPECT_EQ(ZLChatIdentifiers::percentDecode("a%20b.png"), "a b.png");
    // An escape cut off after one digit gives no value at all, not the text as it stood.
    EXPECT_FALSE(ZLChatIdentifiers::percentDecode("a%2"));
}

TEST(ZLChatIdChain, CountsDownChainedAndRenewsBeforeZero)
{
    int drawn = 0;
    // The chain calls this whenever it needs a new secret: 32 times 'a' first, then 32 times 'b'.
    // The counter tells how often that happened.
    ZLChatIdChain chain([&] { return std::string(32, static_cast<char>('a' + drawn++)); });
    std::string first = chain.nextMessageID();
    EXPECT_EQ(first, ZLChatIdChain::digest(std::string(32, 'a'), 1000) + ",1000");
    std::string second = chain.nextMessageID();
    // With the second id handed out, lastMessageID() gives the one before it, not the newest.
    EXPECT_EQ(chain.lastMessageID(), first);
    ASSERT_TRUE(second.ends_with(",999"));
    // The digest of a later id, digested once more, is the earlier one's.
    EXPECT_EQ(ZLDatabaseController::murmurHash(second.substr(0, 8)), first.substr(0, 8));
    std::set<std::string> seen { first, second };
    // With the two ids above this makes 1202. Counting from 1000 down to 1 yields 1000 ids, so one
    // secret is too few and two are enough, which is why drawn must end at 2.
    for (int i = 0; i < 1200; ++i) {
        auto id = chain.nextMessageID();
        EXPECT_TRUE(ZLChatIdentifiers::isMessageID(id)) << id;
        EXPECT_EQ(id.find(std::string(32, 'a')), std::string::npos);
        EXPECT_FALSE(id.ends_with(",0"));
        EXPECT_TRUE(seen.insert(id).second);
    }
    EXPECT_EQ(drawn, 2);
}

TEST(ZLChatMessage, FromPacketChecksFields)
{
    auto packet = [](nlohmann::json json, std::string body = "") {
        ZLPacket p;
        p.setType("chat");
        p.json() = std::move(json);
        p.body() = THBytes(body.begin(), body.end());
        return p;
    };
    std::string reason;
    // The 77 is the time to fall back on; it goes unused here because "at" holds a valid 5.
    auto good = ZLChatMessage::fromPacket(packet({ { "id", "0123abcd,999" }, { "after", "0123abce,1000" },
                                                     { "type", "chat" }, { "at", 5 }, { "text", "hi\xff" } },
                                              "<b>x</b>"),
        77, &reason);
    ASSERT_TRUE(good);
    // The lone byte ff is not valid UTF-8 and becomes U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ(good->text, "hi\xef\xbf\xbd");
    EXPECT_EQ(good->htmlText(), "<b>x</b>");
    EXPECT_EQ(good->at, 5u);
    auto noBody
        = ZLChatMessage::fromPacket(packet({ { "id", "0123abcd,999" }, { "at", -3 }, { "text", "a<b" } }), 77, &reason);
    ASSERT_TRUE(noBody);
    // A negative "at" is replaced by the fallback time instead of failing the packet. Without a
    // body, the HTML is built from the escaped text.
    EXPECT_EQ(noBody->at, 77u);
    EXPECT_FALSE(noBody->afterID);
    EXPECT_EQ(noBody->htmlText(), "<div>a&lt;b</div>");
    EXPECT_FALSE(ZLChatMessage::fromPacket(packet({ { "id", "../x" }, { "text", "a" } }), 1, &reason));
    EXPECT_FALSE(ZLChatMessage::fromPacket(packet({ { "id", "0123abcd,1" }, { "text", 5 } }), 1, &reason));
    // One byte over the limit is enough for a refusal.
    EXPECT_FALSE(ZLChatMessage::fromPacket(
        packet({ { "id", "0123abcd,1" }, { "text", std::string(ZLChatMessage::kMaxTextBytes + 1, 'x') } }), 1,
        &reason));
}
