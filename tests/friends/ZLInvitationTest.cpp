/*
 * Checks that invitation links survive being written and read back, and that malformed ones are
 * refused with a telling reason. Identities come from the shared wire vectors. The table tests
 * take a fresh valid JSON document, change it, encode it as a link and parse that against a fixed
 * clock, so a result can be traced to the one change. The size and fingerprint tests instead fill
 * in the invitation value directly, and the UTF-8 test edits the serialized text before it is
 * encoded.
 */
#include "friends/ZLInvitation.h"

#include "THBase64.h"
#include "telehash/THWireVectors.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>

using nlohmann::json;

namespace {

// The clock handed to the parser, in seconds. Being fixed, it keeps the age of "created" the same
// on every run: the good document is always one minute old.
constexpr std::int64_t kNow = 1'800'000'000;

// A fixture identity ("/cs2a/A", "/cs3a/C", ...) as a description with one
// path.
json describe(const std::string& fixture, const std::string& ip = "192.0.2.7", int port = 42424)
{
    // The lookup is dereferenced unchecked, so the fixture name must exist in the wire vectors.
    const json& id = *THWireVectors::at(fixture);
    // nlohmann::json turns a braced list of string-led pairs into an object; json::array is
    // spelled out so that "paths" stays a list even with its single entry.
    return { { "hashname", id["hashname"] }, { "parts", id["parts"] }, { "keys", id["keys"] },
        { "paths", json::array({ { { "type", "ipv4" }, { "ip", ip }, { "port", port } } }) } };
}

// The starting point for the changes below. Device and seed both carry a path, so a test can empty
// either one and the invitation is still reachable. The device has a 2a key and the seed a 3a key,
// which puts both cipher sets through the parser.
json goodDocument()
{
    return { { "v", 1 }, { "device", describe("/cs2a/A", "10.1.2.3", 40001) },
        { "profile", *THWireVectors::text("/cs2a/B/hashname") }, { "name", "Ada Lovelace" },
        { "seeds", json::array({ describe("/cs3a/C", "198.51.100.1", 42424) }) }, { "created", kNow - 60 } };
}

// Encodes with the standard alphabet first and then rewrites the result to the URL form. The bytes
// fb ff are "+/8=" in standard base64 and leave here as "-_8".
std::string base64Url(const std::string& text)
{
    std::string out = base64Encode(THByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    while (!out.empty() && out.back() == '=') {
        out.pop_back();
    }
    for (char& c : out) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

std::string linkOf(const json& document)
{
    return "zolan:invite/" + base64Url(document.dump());
}

// The reason is an out parameter, meant to be read when no invitation comes back. Loopback
// addresses are refused unless the caller asks for them.
std::optional<ZLInvitation> parse(const std::string& link, std::string& reason, bool loopback = false)
{
    return ZLInvitation::parse(link, { .now = kNow, .allowLoopback = loopback }, reason);
}

} // namespace

TEST(ZLInvitation, GoodLinksRoundTrip)
{
    struct Case
    {
        const char* what;
        std::function<void(json&)> change;
        // Cases that leave this out get false, so only the loopback case has to name it.
        bool loopback = false;
    };
    const std::vector<Case> cases = {
        { "device and one seed", [](json&) {} },
        { "no seed: the device's own paths", [](json& d) { d["seeds"] = json::array(); } },
        { "no paths: reached through the seeds", [](json& d) { d["device"]["paths"] = json::array(); } },
        { "a 3a device", [](json& d) { d["device"] = describe("/cs3a/D", "172.16.0.9", 1); } },
        { "eight seeds",
            [](json& d) {
                for (int i = 0; i < 7; ++i) {
                    d["seeds"].push_back(describe("/cs2a/B", "203.0.113." + std::to_string(i + 1), 65535));
                }
            } },
        { "a name in other scripts", [](json& d) { d["name"] = "Zoë 李 🙂"; } },
        { "an empty name", [](json& d) { d["name"] = ""; } },
        { "loopback for an opener on loopback", [](json& d) { d["device"] = describe("/cs2a/A", "127.0.0.1", 5000); },
            true },
        { "made a few hours ahead of our clock", [](json& d) { d["created"] = kNow + 3600; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that no change carries over to the next.
        json document = goodDocument();
        c.change(document);
        std::string reason;
        auto invitation = parse(linkOf(document), reason, c.loopback);
        // ASSERT rather than EXPECT, because the lines below dereference the optional. A failure
        // here ends the test and the remaining cases do not run.
        ASSERT_TRUE(invitation) << reason;
        // Compares by value, whatever the order of the keys. Emptied lists count too: an
        // invitation without seeds has to write "seeds" as an empty array, not drop it.
        EXPECT_EQ(invitation->toJson(), document);
        // Made again from the values, the link reads back the same.
        auto again = parse(invitation->link(), reason, c.loopback);
        ASSERT_TRUE(again) << reason;
        EXPECT_EQ(*again, *invitation);
        EXPECT_LE(invitation->link().size(), ZLInvitation::kMaxLinkBytes);
    }
}

TEST(ZLInvitation, HostileLinksAreRefusedWithAReason)
{
    const std::string good = linkOf(goodDocument());
    struct Case
    {
        const char* what;
        std::function<std::string()> link;
        const char* reasonHas;
    };
    // Returns a generator, so the document is built when the case runs and not while the table is
    // filled. The change is captured by value because the parameter is gone by then.
    auto changed = [](std::function<void(json&)> change) {
        return [change] {
            json document = goodDocument();
            change(document);
            return linkOf(document);
        };
    };
    const std::string a = *THWireVectors::text("/cs2a/A/hashname");
    const std::vector<Case> cases = {
        { "oversized", [] { return "zolan:invite/" + std::string(13000, 'A'); }, "longer than" },
        { "oversized by a long name", changed([](json& d) { d["name"] = std::string(11000, 'x'); }), "longer than" },
        { "wrong scheme", [good] { return "thtp:" + good.substr(5); }, "not an invitation" },
        { "bad base64", [good] { return good.substr(0, 40) + "!*" + good.substr(42); }, "base64" },
        { "standard base64 alphabet",
            [] {
                // These two bytes give "+/8=", whose characters outside the URL alphabet must be
                // refused rather than quietly accepted.
                return "zolan:invite/" + base64Encode(THBytes { 0xfb, 0xff });
            },
            "base64" },
        { "truncated by one character", [good] { return good.substr(0, good.size() - 1); }, "" },
        { "truncated in half", [good] { return good.substr(0, good.size() / 2); }, "" },
        { "not an object",
            [] {
                // The base64 and the JSON are both valid here, so the refusal comes from the
                // top-level type alone.
                return linkOf(json::array({ 1, 2 }));
            },
            "JSON object" },
        { "other version", changed([](json& d) { d["v"] = 2; }), "version" },
        { "version as text", changed([](json& d) { d["v"] = "1"; }), "version" },
        { "hashname upper case", changed([](json& d) {
             // Upper case spells the same number, yet it is refused: a hashname has one accepted
             // spelling.
             std::string h = d["device"]["hashname"];
             for (char& c : h) {
                 c = static_cast<char>(std::toupper(c));
             }
             d["device"]["hashname"] = h;
         }),
            "hex" },
        { "hashname too short", changed([](json& d) { d["device"]["hashname"] = "abcd"; }), "hex" },
        { "hashname of someone else",
            changed([](json& d) { d["device"]["hashname"] = describe("/cs2a/B")["hashname"]; }),
            "not the one of its parts" },
        { "key of someone else", changed([](json& d) {
             // B's key under A's parts: the hashname vouches for A only.
             d["device"]["keys"]["2a"] = *THWireVectors::text("/cs2a/B/keys/2a");
         }),
            "does not match its part" },
        { "seed key swapped",
            changed([](json& d) { d["seeds"][0]["keys"]["3a"] = *THWireVectors::text("/cs3a/D/keys/3a"); }), "seed 1" },
        { "key not base64", changed([](json& d) { d["device"]["keys"]["2a"] = "%%%"; }), "not a valid public key" },
        { "unknown cipher set key", changed([](json& d) { d["device"]["keys"]["1a"] = "AAAA"; }),
            "unknown cipher set" },
        { "no keys", changed([](json& d) { d["device"]["keys"] = json::object(); }), "keys" },
        { "parts not an object", changed([](json& d) { d["device"]["parts"] = "2a"; }), "parts" },
        // The length cap stops it before the seed count is read.
        { "100 seeds", changed([](json& d) {
             for (int i = 0; i < 99; ++i) {
                 d["seeds"].push_back(describe("/cs2a/B"));
             }
         }),
            "longer than" },
        { "nine seeds", changed([](json& d) {
             // One seed plus eight is nine, just past the limit. Unlike the hundred above, nine
             // still fit the length cap, so the count is what gets reported.
             for (int i = 0; i < 8; ++i) {
                 d["seeds"].push_back(describe("/cs2a/B"));
             }
         }),
            "more than 8 seeds" },
        { "seeds not an array", changed([](json& d) { d["seeds"] = describe("/cs2a/B"); }), "\"seeds\"" },
        { "seed without paths", changed([](json& d) { d["seeds"][0]["paths"] = json::array(); }), "no path" },
        { "too many paths", changed([](json& d) {
             // Eight copies beside the original make nine paths. The largest invitation below
             // shows that four are accepted.
             for (int i = 0; i < 8; ++i) {
                 d["device"]["paths"].push_back(d["device"]["paths"][0]);
             }
         }),
            "paths" },
        { "broadcast address", changed([](json& d) { d["device"]["paths"][0]["ip"] = "255.255.255.255"; }),
            "not an address to send to" },
        { "multicast address", changed([](json& d) { d["seeds"][0]["paths"][0]["ip"] = "239.1.2.3"; }),
            "not an address to send to" },
        { "unspecified address", changed([](json& d) { d["device"]["paths"][0]["ip"] = "0.0.0.0"; }),
            "not an address to send to" },
        { "loopback address", changed([](json& d) { d["device"]["paths"][0]["ip"] = "127.0.0.1"; }), "loopback" },
        { "loopback seed", changed([](json& d) { d["seeds"][0]["paths"][0]["ip"] = "127.1.2.3"; }), "loopback" },
        { "host name for ip", changed([](json& d) { d["device"]["paths"][0]["ip"] = "example.org"; }), "dotted-quad" },
        { "octet out of range", changed([](json& d) { d["device"]["paths"][0]["ip"] = "10.0.0.256"; }), "dotted-quad" },
        { "port 0", changed([](json& d) { d["device"]["paths"][0]["port"] = 0; }), "port" },
        { "port 65536", changed([](json& d) { d["device"]["paths"][0]["port"] = 65536; }), "port" },
        { "port negative", changed([](json& d) { d["device"]["paths"][0]["port"] = -42424; }), "port" },
        { "port as text", changed([](json& d) { d["device"]["paths"][0]["port"] = "42424"; }), "port" },
        { "port fractional", changed([](json& d) { d["device"]["paths"][0]["port"] = 4242.5; }), "port" },
        { "path of another type", changed([](json& d) { d["device"]["paths"][0]["type"] = "http"; }), "ipv4" },
        { "unreachable: no paths, no seeds", changed([](json& d) {
             // Both lists have to go: the round-trip cases show that either one alone is enough to
             // reach the device.
             d["device"]["paths"] = json::array();
             d["seeds"] = json::array();
         }),
            "no way to reach" },
        { "profile not a hashname", changed([](json& d) { d["profile"] = 42; }), "\"profile\"" },
        { "no device", changed([](json& d) { d.erase("device"); }), "\"device\"" },
        { "device is a list", changed([](json& d) { d["device"] = json::array(); }), "not an object" },
        { "name is a number", changed([](json& d) { d["name"] = 7; }), "\"name\"" },
        { "name too long", changed([](json& d) { d["name"] = std::string(129, 'n'); }), "\"name\"" },
        { "name with a control character", changed([](json& d) { d["name"] = "Ada\nLovelace"; }), "\"name\"" },
        { "created missing", changed([](json& d) { d.erase("created"); }), "\"created\"" },
        { "created as text", changed([](json& d) { d["created"] = "now"; }), "\"created\"" },
        { "created in the far future", changed([](json& d) { d["created"] = kNow + 7 * 24 * 3600; }), "future" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop so that text left by an earlier case cannot satisfy the checks
        // below.
        std::string reason;
        EXPECT_FALSE(parse(c.link(), reason));
        EXPECT_FALSE(reason.empty());
        EXPECT_NE(reason.find(c.reasonHas), std::string::npos) << reason;
    }
}

// A device and eight seeds, each holding both a 2a and a 3a key and four
// paths, is about the largest honest invitation: it must fit the cap.
TEST(ZLInvitation, LargestHonestInvitationFits)
{
    // Builds a peer that holds the keys of two fixtures at once, with as many paths as asked for.
    auto both = [](int paths) {
        const json& a = *THWireVectors::at("/cs2a/A");
        const json& c = *THWireVectors::at("/cs3a/C");
        ZLInvitation::Peer peer;
        peer.parts = { { "2a", a["parts"]["2a"] }, { "3a", c["parts"]["3a"] } };
        // Neither fixture's own hashname covers both parts, so it is computed from the combined
        // set. It has to come after the parts are filled in, or the parser would refuse the peer.
        peer.hashname = THIdentity::hashnameForParts(peer.parts);
        peer.keys = { { "2a", a["keys"]["2a"] }, { "3a", c["keys"]["3a"] } };
        for (int i = 0; i < paths; ++i) {
            peer.paths.push_back({ "203.0.113." + std::to_string(100 + i), static_cast<std::uint16_t>(40000 + i) });
        }
        return peer;
    };
    ZLInvitation invitation;
    invitation.device = both(4);
    invitation.profile = *THWireVectors::text("/cs2a/B/hashname");
    invitation.name = std::string(ZLInvitation::kMaxNameBytes, 'n');
    invitation.created = kNow;
    // The same peer is repeated up to the limit; size is what matters here, and the parser accepts
    // repeated seeds.
    invitation.seeds.assign(ZLInvitation::kMaxSeeds, both(4));
    const std::string link = invitation.link();
    // Printed to show the room left under the cap; the check follows separately. The braced
    // invitation relies on the order in which the struct declares its members.
    std::printf("largest honest invitation: %zu characters (cap %zu); a device alone: %zu\n", link.size(),
        ZLInvitation::kMaxLinkBytes,
        ZLInvitation { invitation.device, invitation.profile, "", {}, kNow }.link().size());
    EXPECT_LE(link.size(), ZLInvitation::kMaxLinkBytes);
    std::string reason;
    auto read = parse(link, reason);
    ASSERT_TRUE(read) << reason;
    EXPECT_EQ(*read, invitation);
}

TEST(ZLInvitation, NameWithInvalidUtf8IsRefused)
{
    // Raw bytes in the document: an overlong '/', a lone continuation
    // byte, a surrogate and a sequence cut short.
    for (std::string bad :
        { std::string("\xc0\xaf"), std::string("a\x80"), std::string("\xed\xa0\x80"), std::string("\xe2\x82") }) {
        // dump() throws on invalid UTF-8 by default, so a valid document is serialized first and
        // the bad bytes are put into its text.
        std::string text = goodDocument().dump();
        const std::string marker = "Ada Lovelace";
        // The marker must stay equal to the name in goodDocument(); if it were not found,
        // replace() would throw. Lengths may differ, since the JSON quotes around the name stay in
        // place.
        text.replace(text.find(marker), marker.size(), bad);
        std::string reason;
        EXPECT_FALSE(parse("zolan:invite/" + base64Url(text), reason));
        EXPECT_FALSE(reason.empty());
    }
}

TEST(ZLInvitation, FingerprintGroupsTheProfileHashname)
{
    ZLInvitation invitation;
    // Puts "0123" at offsets 4 to 7, exactly the second group, so a grouping that starts or splits
    // elsewhere shows up.
    invitation.profile = std::string(64, 'a').replace(4, 4, "0123");
    EXPECT_EQ(invitation.fingerprint().substr(0, 14), "aaaa 0123 aaaa");
    // 64 digits in groups of four make 16 groups with 15 separators between them, 79 characters in
    // all and none trailing.
    EXPECT_EQ(invitation.fingerprint().size(), 64u + 15u);
}
