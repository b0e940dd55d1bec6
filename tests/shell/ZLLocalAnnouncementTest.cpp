// Announcements heard on the local network: what a device says about itself
// round-trips, and anything malformed or not self-consistent is refused.

#include "shell/ZLLocalAnnouncement.h"

#include "THBase64.h"
#include "THHex.h"
#include "THIdentity.h"
#include "cipher/THCipherSet2a.h"
#include "cipher/THCipherSet3a.h"
#include "crypto/SHA256.h"
#include "telehash/THFixtureKeys.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Copies the characters as they are, without a terminator, so an empty string becomes an empty
// datagram.
THBytes bytesOf(const std::string& text)
{
    return THBytes(text.begin(), text.end());
}

struct Keys
{
    THBytes key2a;
    THBytes key3a;
};

const Keys& keys()
{
    // Built once, on first use, so the keys hashed into a document's parts are the same bytes that
    // go into its keys.
    static const Keys made = [] {
        Keys k;
        k.key2a = THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a("A"))->publicKey();
        // Fixed filler is enough for 3a, since the tests only hash and encode this key. The 2a key
        // comes from a real fixture.
        k.key3a = THBytes(32, 0x5a);
        return k;
    }();
    return made;
}

// A well-formed announcement document with both keys.
json goodDocument()
{
    // A part is the hex SHA-256 of the raw key bytes, not of their Base64 text. The hashname is
    // computed from the parts, so they have to be complete first.
    THParts parts { { "2a", hexString(SHA256::hash(keys().key2a)) }, { "3a", hexString(SHA256::hash(keys().key3a)) } };
    return { { "lan", "zolan" }, { "v", 1 }, { "hashname", THIdentity::hashnameForParts(parts) }, { "parts", parts },
        { "keys", { { "2a", base64Encode(keys().key2a) }, { "3a", base64Encode(keys().key3a) } } }, { "port", 42424 } };
}

// Keeps the hashname consistent after the parts were changed.
void rehash(json& document)
{
    // Without this step a case that edits the parts would already fail on the hashname, and the
    // rule it is named after would not be what decides.
    document["hashname"] = THIdentity::hashnameForParts(document["parts"].get<THParts>());
}

} // namespace

TEST(ZLLocalAnnouncement, EncodedAnnouncementParsesBackAndFitsTheBound)
{
    json document = goodDocument();
    ZLLocalAnnouncement made;
    made.hashname = document["hashname"];
    made.parts = document["parts"].get<THParts>();
    made.keys = document["keys"].get<std::map<std::string, std::string>>();
    made.port = 42424;
    std::string text = made.encode();
    EXPECT_LT(text.size(), ZLLocalAnnouncement::kMaxBytes / 2) << "an RSA-2048 and a 3a key leave room";
    // The values here are hex, Base64 and short words without spaces, so a space could only come
    // from JSON formatting.
    EXPECT_EQ(text.find(' '), std::string::npos) << "compact";
    std::string why;
    auto parsed = ZLLocalAnnouncement::parse(bytesOf(text), why);
    // Has to be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(parsed) << why;
    EXPECT_EQ(parsed->hashname, made.hashname);
    EXPECT_EQ(parsed->parts, made.parts);
    EXPECT_EQ(parsed->keys, made.keys);
    EXPECT_EQ(parsed->port, 42424);
}

TEST(ZLLocalAnnouncement, GoodVariantsAreRead)
{
    struct Case
    {
        const char* name;
        std::function<void(json&)> change;
        // How many keys the parsed announcement should hold, which can be fewer than the document
        // carried.
        std::size_t keys;
    };
    const Case cases[] = {
        { "both keys", [](json&) {}, 2 },
        { "only the 3a key (the 2a part still counts for the hashname)", [](json& d) { d["keys"].erase("2a"); }, 1 },
        { "a later version with more members",
            [](json& d) {
                // Version 7 and an extra member must both be tolerated, so the version check is a
                // lower bound and unknown members are ignored.
                d["v"] = 7;
                d["nick"] = "x";
            },
            2 },
        { "a key of a set we do not know is passed over",
            [](json& d) {
                // The unknown set's part still counts for the hashname, so it has the usual form
                // of 64 lowercase hex digits and the document is rehashed afterwards.
                d["parts"]["1a"] = std::string(64, 'a');
                // This text would fail decoding, so the case passes only if the entry is dropped
                // and not treated as a bad key. Three keys go in and two are expected.
                d["keys"]["1a"] = "not even base64";
                rehash(d);
            },
            2 },
    };
    for (const auto& c : cases) {
        json document = goodDocument();
        c.change(document);
        std::string why;
        auto parsed = ZLLocalAnnouncement::parse(bytesOf(document.dump()), why);
        ASSERT_TRUE(parsed) << c.name << ": " << why;
        EXPECT_EQ(parsed->keys.size(), c.keys) << c.name;
        // Recomputing from the parsed parts shows that parts without a usable key were kept. Had
        // 2a or 1a been dropped along with its key, the result would differ.
        EXPECT_EQ(parsed->hashname, THIdentity::hashnameForParts(parsed->parts)) << c.name;
    }
}

TEST(ZLLocalAnnouncement, HostileAnnouncementsAreRefusedWithAReason)
{
    // A genuine 2a key from a second fixture. It decodes properly, but its hash does not match the
    // 2a part of the good document.
    const std::string otherKey
        = base64Encode(THCipherSet2a::initWithPublicKey({}, fixturePrivateKey2a("B"))->publicKey());
    struct Case
    {
        const char* name;
        // Yields the finished text and not a JSON value, so inputs that are not JSON fit in the
        // same table.
        std::function<std::string()> datagram;
    };
    // Turns an edit of the good document into a datagram maker. The inner lambda copies the edit
    // because it runs later, in the loop, when the argument passed here is gone.
    auto changed = [](std::function<void(json&)> change) {
        return [change] {
            json document = goodDocument();
            change(document);
            return document.dump();
        };
    };
    const Case cases[] = {
        { "empty", [] { return std::string(); } },
        { "not JSON", [] { return std::string("zolan hello"); } },
        { "truncated",
            [] {
                // Half of the text ends inside the object, so the closing brace is missing.
                std::string t = goodDocument().dump();
                return t.substr(0, t.size() / 2);
            } },
        { "an array", [] { return std::string("[1,2,3]"); } },
        { "over the size bound", changed([](json& d) { d["pad"] = std::string(2048, 'x'); }) },
        { "deeply nested within the bound", [] { return std::string(1000, '[') + std::string(1000, ']'); } },
        { "another program's magic", changed([](json& d) { d["lan"] = "other"; }) },
        { "no magic", changed([](json& d) { d.erase("lan"); }) },
        { "version 0", changed([](json& d) { d["v"] = 0; }) },
        { "version as text", changed([](json& d) { d["v"] = "1"; }) },
        { "negative version", changed([](json& d) { d["v"] = -1; }) },
        { "no parts", changed([](json& d) { d.erase("parts"); }) },
        { "empty parts", changed([](json& d) { d["parts"] = json::object(); }) },
        { "parts as array", changed([](json& d) { d["parts"] = json::array({ "2a" }); }) },
        { "uppercase part", changed([](json& d) {
             std::string v = d["parts"]["3a"];
             for (auto& ch : v) {
                 // Only the letters a to f change, digits stay. The cast to unsigned char is
                 // needed because toupper is undefined for negative values.
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             }
             d["parts"]["3a"] = v;
         }) },
        { "100 parts", changed([](json& d) {
             for (int i = 0; i < 100; ++i) {
                 // Names run from "40" to "a3" (0x40 + 99), clear of 2a and 3a, so the document
                 // ends up with 102 parts.
                 d["parts"][fmt::format("{:02x}", i + 0x40)] = std::string(64, 'b');
             }
             rehash(d);
         }) },
        { "no keys", changed([](json& d) { d.erase("keys"); }) },
        { "keys as text", changed([](json& d) { d["keys"] = "2a"; }) },
        { "no key of a known set", changed([](json& d) {
             // Replaces both good keys and leaves the parts alone. Skipping the unknown set then
             // leaves no key at all, which is refused, although an unknown key beside known ones
             // is fine.
             d["keys"] = { { "1a", "AAAA" } };
         }) },
        { "key as number", changed([](json& d) { d["keys"]["3a"] = 5; }) },
        { "key not Base64", changed([](json& d) { d["keys"]["3a"] = "%%%%"; }) },
        { "key with whitespace", changed([](json& d) { d["keys"]["3a"] = " " + d["keys"]["3a"].get<std::string>(); }) },
        { "empty key", changed([](json& d) { d["keys"]["3a"] = ""; }) },
        { "oversized key", changed([](json& d) { d["keys"]["3a"] = base64Encode(THBytes(1200, 1)); }) },
        { "someone else's 2a key under our parts", changed([otherKey](json& d) { d["keys"]["2a"] = otherKey; }) },
        { "a key without its part", changed([](json& d) {
             // The 3a key stays while its part goes. After the rehash the hashname is right again,
             // so what remains wrong is a key with no part to check it against.
             d["parts"].erase("3a");
             rehash(d);
         }) },
        { "hashname of other parts", changed([](json& d) { d["hashname"] = std::string(64, 'c'); }) },
        { "no hashname", changed([](json& d) { d.erase("hashname"); }) },
        { "hashname as number", changed([](json& d) { d["hashname"] = 7; }) },
        { "no port", changed([](json& d) { d.erase("port"); }) },
        { "port 0", changed([](json& d) { d["port"] = 0; }) },
        { "port over 65535", changed([](json& d) { d["port"] = 70000; }) },
        { "negative port", changed([](json& d) { d["port"] = -5; }) },
        { "port as text", changed([](json& d) { d["port"] = "42424"; }) },
        { "fractional port", changed([](json& d) { d["port"] = 4242.5; }) },
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a reason left by an earlier refusal cannot satisfy the check
        // below.
        std::string why;
        auto parsed = ZLLocalAnnouncement::parse(bytesOf(c.datagram()), why);
        EXPECT_FALSE(parsed) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}
