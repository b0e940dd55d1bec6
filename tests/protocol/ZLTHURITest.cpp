/*
 * Checks how ZLTHURI takes a link text apart. One table lists texts that must parse, with the
 * expected result of each accessor, and another lists texts for which parseString must return no
 * value. The smaller tests cover the raw path, the device hashname check and the debug event
 * posted when a notification center is passed in. Parsing is kept apart from judging: a link with
 * a useless host or an unsafe path still parses, and callers have to ask isDeviceHashname and
 * hasUnsafePath themselves.
 */
#include "protocol/ZLTHURI.h"

#include "ZLProtocolTestSupport.h"
#include "events/ZLNotificationCenter.h"
#include "log/CLCLogBudget.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

// 64 lowercase hex digits, the form isDeviceHashname accepts. Tests derive bad hosts from it:
// substr(1) leaves 63 digits, an appended "0" makes 65.
const std::string kHost = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using Components = std::vector<std::string>;
using Parameters = std::map<std::string, std::string>;

struct WellFormedCase
{
    std::string text;
    std::string scheme;
    // Kept as written, unlike the scheme: uppercase digits, a "user@" part and a ":80" port all
    // stay in it, and each of them makes the host fail the device check.
    std::string host;
    // Percent-decoded but not normalized: "/chat/ab%20cd//roster/" becomes "/chat/ab cd//roster/",
    // with the double and the trailing slash still there.
    std::string path;
    // The leading "/" is a component of its own and empty pieces are dropped. The split comes
    // before the decoding, so "/chat/a%2Fb" ends in the single component "a/b", not in "a" and
    // "b".
    Components components;
    // Still escaped and without the "?". A fragment is not part of it.
    std::string query;
    // Decoded pairs. A piece without exactly one "=" is skipped: "a=1&b&c=2=3&d=" gives a as "1"
    // and d as "", while b and c are missing. For thtp the map stays empty even when there is a
    // query.
    Parameters parameters;
    bool deviceHost;
    // Judged on the decoded path, so "%2e%2e" counts the same as "..". The rows also expect it for
    // ".", an encoded slash, encoded backslashes around "..", a NUL and a line feed.
    bool unsafe;
};

} // namespace

TEST(ZLTHURI, WellFormedTexts)
{
    const WellFormedCase cases[] = {
        { "thtp://" + kHost + "/profile/thumbnail.png?1700000000", "thtp", kHost, "/profile/thumbnail.png",
            { "/", "profile", "thumbnail.png" }, "1700000000", {}, true, false },
        { "THTP://" + kHost + "/profile", "thtp", kHost, "/profile", { "/", "profile" }, "", {}, true, false },
        { "thtp://" + kHost, "thtp", kHost, "", {}, "", {}, true, false },
        { "thtp://" + kHost + "/chat/ab%20cd//roster/", "thtp", kHost, "/chat/ab cd//roster/",
            { "/", "chat", "ab cd", "roster" }, "", {}, true, false },
        // Hosts that parse but name no device.
        { "thtp://" + kHost.substr(1) + "/profile", "thtp", kHost.substr(1), "/profile", { "/", "profile" }, "", {},
            false, false },
        { "thtp://0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef/profile", "thtp",
            "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef", "/profile", { "/", "profile" }, "", {},
            false, false },
        { "thtp://" + kHost + ":80/p", "thtp", kHost + ":80", "/p", { "/", "p" }, "", {}, false, false },
        { "thtp://user@" + kHost + "/p", "thtp", "user@" + kHost, "/p", { "/", "p" }, "", {}, false, false },
        { "thtp:///profile", "thtp", "", "/profile", { "/", "profile" }, "", {}, false, false },
        // Paths that could leave the folder they are served from.
        { "thtp://" + kHost + "/chat/%00/roster", "thtp", kHost, std::string("/chat/\0/roster", 14),
            { "/", "chat", std::string(1, '\0'), "roster" }, "", {}, true, true },
        { "thtp://" + kHost + "/chat/../profile", "thtp", kHost, "/chat/../profile", { "/", "chat", "..", "profile" },
            "", {}, true, true },
        { "thtp://" + kHost + "/chat/%2e%2e/profile", "thtp", kHost, "/chat/../profile",
            { "/", "chat", "..", "profile" }, "", {}, true, true },
        { "thtp://" + kHost + "/chat/%2E./x", "thtp", kHost, "/chat/../x", { "/", "chat", "..", "x" }, "", {}, true,
            true },
        { "thtp://" + kHost + "/./profile", "thtp", kHost, "/./profile", { "/", ".", "profile" }, "", {}, true, true },
        { "thtp://" + kHost + "/chat/a%5c..%5cb", "thtp", kHost, "/chat/a\\..\\b", { "/", "chat", "a\\..\\b" }, "", {},
            true, true },
        { "thtp://" + kHost + "/chat/a%2Fb", "thtp", kHost, "/chat/a/b", { "/", "chat", "a/b" }, "", {}, true, true },
        { "thtp://" + kHost + "/chat/%0a", "thtp", kHost, "/chat/\n", { "/", "chat", "\n" }, "", {}, true, true },
        // thchat: identifier, host and the query's pairs.
        { "thchat:c0ffee@" + kHost + "?name=Team%20chat", "thchat", kHost, "", {}, "name=Team%20chat",
            { { "identifier", "c0ffee" }, { "host", kHost }, { "name", "Team chat" } }, true, false },
        { "thchat:c0ffee@" + kHost, "thchat", kHost, "", {}, "", { { "identifier", "c0ffee" }, { "host", kHost } },
            true, false },
        { "thchat:c0ffee", "thchat", "", "", {}, "", { { "identifier", "c0ffee" } }, false, false },
        { "thchat:c0ffee?a=1&b&c=2=3&d=", "thchat", "", "", {},
            "a=1&b&c=2=3&d=", { { "identifier", "c0ffee" }, { "a", "1" }, { "d", "" } }, false, false },
        { "ThChat:x@y#frag", "thchat", "y", "", {}, "", { { "identifier", "x" }, { "host", "y" } }, false, false },
        // Other schemes: the ";" parameter string, not the query.
        { "other://h/a;k=v&host=" + kHost + "?q=1", "other", "h", "/a", { "/", "a" }, "q=1",
            { { "k", "v" }, { "host", kHost } }, false, false },
        { "other:/a;host=h2", "other", "h2", "/a", { "/", "a" }, "", { { "host", "h2" } }, false, false },
    };
    for (const auto& testCase : cases) {
        // All rows share the same checks below, so the text is what tells a failing row from the
        // others.
        SCOPED_TRACE(testCase.text);
        auto uri = ZLTHURI::parseString(testCase.text);
        // Must be an ASSERT: the lines below dereference the optional, which is undefined when it
        // is empty.
        ASSERT_TRUE(uri.has_value());
        EXPECT_EQ(uri->scheme(), testCase.scheme);
        EXPECT_EQ(uri->host(), testCase.host);
        EXPECT_EQ(uri->path(), testCase.path);
        EXPECT_EQ(uri->pathComponents(), testCase.components);
        EXPECT_EQ(uri->query(), testCase.query);
        EXPECT_EQ(uri->parameters(), testCase.parameters);
        EXPECT_EQ(ZLTHURI::isDeviceHashname(uri->host()), testCase.deviceHost);
        EXPECT_EQ(uri->hasUnsafePath(), testCase.unsafe);
    }
}

TEST(ZLTHURI, RawPathKeepsTheEscapes)
{
    // Escapes stand in both the path and the query, to show that rawPath() and query() leave them
    // alone where path() would decode.
    auto uri = ZLTHURI::parseString("thtp://" + kHost + "/chat/%2e%2e/x?t=%41");
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->rawPath(), "/chat/%2e%2e/x");
    EXPECT_EQ(uri->query(), "t=%41");
    EXPECT_TRUE(uri->hasQuery());
    // query() is "" when the link has no query, so hasQuery() is needed to tell that from a bare
    // "?".
    EXPECT_FALSE(ZLTHURI::parseString("thtp://" + kHost + "/x")->hasQuery());
    EXPECT_TRUE(ZLTHURI::parseString("thtp://" + kHost + "/x?")->hasQuery());
}

TEST(ZLTHURI, MalformedTexts)
{
    // The rows cover a missing or ill-formed scheme, raw spaces, control and non-ASCII bytes, and
    // broken escapes, which are refused in the query as well as in the path. The NUL row passes
    // its length, 10, because a plain literal would end before the NUL and leave a valid link.
    const std::string malformed[] = {
        "",
        "thtp",
        ":nothing",
        "//" + kHost + "/profile",
        "1thtp://" + kHost,
        "th tp://" + kHost,
        "th_tp://" + kHost,
        "thtp://" + kHost + "/pro file",
        "thtp://" + kHost + "/profile\n",
        std::string("thtp://h/\0", 10),
        "thtp://h/\x7f",
        "thtp://h/caf\xc3\xa9",
        "thtp://h/%",
        "thtp://h/%4",
        "thtp://h/%zz",
        "thtp://h/p?q=%g0",
        "thchat:abc@def?k=%",
        "thtp://h/" + std::string(ZLTHURI::kMaxLength, 'a'),
    };
    for (const auto& text : malformed) {
        // Cut because the last row is longer than kMaxLength and would flood a failure message.
        SCOPED_TRACE(CLCLogBudget::cut(text, 80));
        EXPECT_FALSE(ZLTHURI::parseString(text).has_value());
    }
    // The length limit is on the whole text.
    std::string longest = "thtp://h/";
    longest += std::string(ZLTHURI::kMaxLength - longest.size(), 'a');
    EXPECT_TRUE(ZLTHURI::parseString(longest).has_value());
}

TEST(ZLTHURI, DeviceHashnames)
{
    EXPECT_TRUE(ZLTHURI::isDeviceHashname(kHost));
    EXPECT_FALSE(ZLTHURI::isDeviceHashname(kHost + "0"));
    EXPECT_FALSE(ZLTHURI::isDeviceHashname(""));
    std::string withG = kHost;
    // The length stays 64, so only the letter can be the reason for the refusal.
    withG[10] = 'g';
    EXPECT_FALSE(ZLTHURI::isDeviceHashname(withG));
    std::string withNul = kHost;
    // The last of the 64 characters. The string's size does not change, so the NUL has to be
    // refused as a character.
    withNul[63] = '\0';
    EXPECT_FALSE(ZLTHURI::isDeviceHashname(withNul));
}

TEST(ZLTHURI, DebugEventNamesTheFieldsWithPeerTextCut)
{
    ZLNotificationCenter center;
    // Has to exist before the parse, or it would miss the event.
    ZLEventRecorder recorder(center);
    ASSERT_TRUE(ZLTHURI::parseString("thtp://" + kHost + "/" + std::string(4000, 'p') + "?q", &center));
    auto debug = recorder.messages(ZLDebugEvent);
    ASSERT_EQ(debug.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a "starts with" check.
    EXPECT_EQ(debug[0].rfind("scheme: thtp host: " + kHost + " path: /ppp", 0), 0u) << debug[0];
    // The path alone has 4001 characters, so a message this short proves it was cut.
    EXPECT_LT(debug[0].size(), 1500u);
    EXPECT_EQ(recorder.events.front().className, "ZLTHURI");
}
