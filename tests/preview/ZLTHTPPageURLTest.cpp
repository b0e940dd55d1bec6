// thtp URLs between the core's form (a 64-digit host) and the page's (two
// labels of 32), in message trees and link metadata.

#include "chat/ZLTHTPPageURL.h"

#include <gtest/gtest.h>

namespace {

const std::string kHash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Must stay below kHash, because namespace-scope objects in one source file are initialised in
// order of definition.
const std::string kLabels = kHash.substr(0, 32) + "." + kHash.substr(32);

struct URLCase
{
    const char* name;
    std::string input;
    // Expected result of forPage; an empty optional means the input is refused.
    std::optional<std::string> page;
    std::optional<std::string> core;
};

class PageURLs : public testing::TestWithParam<URLCase>
{
};

} // namespace

TEST_P(PageURLs, SplitAndJoin)
{
    // The same input goes to both functions, so each must accept either form and leave its own
    // form as it is.
    EXPECT_EQ(ZLTHTPPageURL::forPage(GetParam().input), GetParam().page);
    EXPECT_EQ(ZLTHTPPageURL::forCore(GetParam().input), GetParam().core);
}

// The upper-case row replaces digits 10 to 15, which are "abcdef" in kHash, so lowering the host
// must give back the ordinary labels. The refused rows stay close to valid ones: labels of 31 and
// 33 digits, or a host of 63.
INSTANTIATE_TEST_SUITE_P(Table, PageURLs,
    testing::Values(URLCase { "coreForm", "thtp://" + kHash + "/profile/thumbnail.png?timestamp=5",
                        "thtp://" + kLabels + "/profile/thumbnail.png?timestamp=5",
                        "thtp://" + kHash + "/profile/thumbnail.png?timestamp=5" },
        URLCase { "pageForm", "thtp://" + kLabels + "/a", "thtp://" + kLabels + "/a", "thtp://" + kHash + "/a" },
        URLCase { "upperCaseSchemeAndHost", "THTP://" + kLabels.substr(0, 10) + "ABCDEF" + kLabels.substr(16) + "/a",
            "thtp://" + kLabels.substr(0, 10) + "abcdef" + kLabels.substr(16) + "/a",
            "thtp://" + kHash.substr(0, 10) + "abcdef" + kHash.substr(16) + "/a" },
        URLCase { "noPath", "thtp://" + kHash, "thtp://" + kLabels, "thtp://" + kHash },
        URLCase { "labelsSplitElsewhere", "thtp://" + kHash.substr(0, 31) + "." + kHash.substr(31) + "/a", {}, {} },
        URLCase { "shortHost", "thtp://" + kHash.substr(1) + "/a", {}, {} },
        URLCase { "notHex", "thtp://" + std::string(64, 'g') + "/a", {}, {} },
        URLCase { "userInfo", "thtp://x@" + kLabels + "/a", {}, {} },
        URLCase { "port", "thtp://" + kLabels + ":80/a", {}, {} },
        URLCase { "otherScheme", "https://" + kHash + "/a", {}, {} }, URLCase { "empty", "", {}, {} }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZLTHTPPageURL, TreesAndMetadataGetThePageFormAndLoseOtherThtpURLs)
{
    // Builds an element with the four keys t, a, s and c, its styles left empty.
    auto element = [](const std::string& tag, nlohmann::json attributes, nlohmann::json children) {
        return nlohmann::json { { "t", tag }, { "a", std::move(attributes) }, { "s", nlohmann::json::object() },
            { "c", std::move(children) } };
    };
    const auto tree = nlohmann::json::array({ element("p", nlohmann::json::object(),
        nlohmann::json::array(
            { element("img", { { "src", "thtp://" + kHash + "/x.png" }, { "alt", "thtp://" + kHash } },
                  nlohmann::json::array()),
                element("a", { { "href", "thtp://bad/x" } }, nlohmann::json::array({ { { "text", "t" } } })),
                element("a", { { "href", "https://example.org/" } }, nlohmann::json::array()) })) });
    const auto out = ZLTHTPPageURL::rewriteTree(tree);
    const auto& children = out[0]["c"];
    // Only "src" is converted; "alt" keeps its text even though it reads like a thtp URL.
    EXPECT_EQ(
        children[0]["a"], nlohmann::json({ { "src", "thtp://" + kLabels + "/x.png" }, { "alt", "thtp://" + kHash } }));
    // A link with a malformed thtp host loses its href, but the element and its children remain.
    EXPECT_EQ(children[1]["a"], nlohmann::json::object());
    EXPECT_EQ(children[1]["c"], tree[0]["c"][1]["c"]);
    EXPECT_EQ(children[2]["a"], nlohmann::json({ { "href", "https://example.org/" } }));

    // Metadata is stricter than a tree: the https "thumbnail_url" is dropped here, whereas an
    // https href was kept above. The title passes through unchanged.
    EXPECT_EQ(ZLTHTPPageURL::rewriteMetadata({ { "title", "t" }, { "image", "thtp://" + kHash + "/preview/1" },
                  { "thumbnail_url", "https://example.org/t.png" } }),
        nlohmann::json({ { "title", "t" }, { "image", "thtp://" + kLabels + "/preview/1" } }));
    // Input that is not an object gives an empty object, so the caller still receives an object.
    EXPECT_EQ(ZLTHTPPageURL::rewriteMetadata("not an object"), nlohmann::json::object());
}
