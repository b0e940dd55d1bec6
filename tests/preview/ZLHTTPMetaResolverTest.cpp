/*
 * Runs link preview lookups against a fake fetcher, so no network is touched and an answer arrives
 * exactly when a test delivers it. A test builds a resolver with make(), starts a lookup, answers
 * fetch 0 with a page or JSON and, if that names a picture to keep, fetch 1 with the picture's
 * bytes. The Recorder then holds the outcome, and the fixture's image store holds what was kept.
 * The provider table is also tested alone, from the text below and from the installed file.
 */
#include "chat/ZLHTTPMetaResolver.h"

#include "ZLFakeHTTPFetcher.h"
#include "chat/ZLHTTPMetaResolverDelegate.h"
#include "chat/ZLLinkProviderTable.h"
#include "events/ZLNotificationCenter.h"
#include "protocol/ZLPreviewImageStore.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

const std::string kOwnDevice = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
// The eight signature bytes of a PNG followed by plain text, so a picture is recognised by its
// start and need not be decodable.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

const char* kTable = R"({"providers": [
    {"pattern": "https?://([^/?#@]*\\.)?youtube\\.com/.*", "target": "https://www.youtube.com/oembed"},
    {"pattern": "https?://([^/?#@]*\\.)?press\\.example/.*", "target": "https://api.press.example/oembed/1.0/?for=zolan.example"},
    {"pattern": "https?://([^/?#@]*\\.)?github\\.com/.*", "target": "opengraph"},
    {"pattern": "https?://([^/?#@]*\\.)?cl\\.ly/.*", "target": "direct"},
    {"pattern": "([unclosed", "target": "direct"}
]})";

// One counter serves both outcomes, so calls == 0 proves silence and calls == 1 proves a single
// report, whichever kind it was.
class Recorder : public ZLHTTPMetaResolverDelegate
{
public:
    void metaDataResolved(ZLHTTPMetaResolver&, const std::string& json) override
    {
        ++calls;
        // Parsing first lets the tests compare values, so key order and spacing in the resolver's
        // text do not matter.
        metadata = nlohmann::json::parse(json);
    }
    void metaDataFailed(ZLHTTPMetaResolver&, const std::string& why) override
    {
        ++calls;
        reason = why;
    }

    int calls = 0;
    std::optional<nlohmann::json> metadata;
    std::optional<std::string> reason;
};

class MetaResolverTest : public testing::Test
{
protected:
    // The dereference relies on kTable being accepted as a whole; the pattern that does not
    // compile costs only its own row.
    MetaResolverTest()
        : table(*ZLLinkProviderTable::fromJSON(kTable))
    {
    }

    // With withImages false, the resolver gets a null image store and an empty device name.
    std::unique_ptr<ZLHTTPMetaResolver> make(bool withImages = true)
    {
        ZLHTTPMetaResolver::Services services { fetcher, table, center, nullptr, {} };
        if (withImages) {
            services.images = &images;
            services.ownDevice = kOwnDevice;
        }
        auto resolver = std::make_unique<ZLHTTPMetaResolver>(std::move(services));
        resolver->setDelegate(&recorder);
        return resolver;
    }

    // The resolver is handed these by reference or pointer. A test holds the resolver in a local
    // variable, so it is destroyed before the fixture's members.
    ZLNotificationCenter center;
    ZLFakeHTTPFetcher fetcher;
    ZLLinkProviderTable table;
    ZLPreviewImageStore images;
    Recorder recorder;
};

// Rows are filled by position. When started is false the last three fields are not looked at, and
// the rows leave them empty or false.
struct StartCase
{
    const char* name;
    std::string link;
    std::string setting;
    bool started;
    std::string fetchURL;
    std::string expected;
    bool acceptJSON;
};

class ResolverStart : public MetaResolverTest, public testing::WithParamInterface<StartCase>
{
};

TEST_P(ResolverStart, ChoosesTheRequestByTableAndSetting)
{
    const auto& c = GetParam();
    auto resolver = make();
    EXPECT_EQ(resolver->requestMetaDataForURL(c.link, "m1", c.setting), c.started);
    // A refused link must leave no trace at the fetcher, not merely return false.
    if (!c.started) {
        EXPECT_TRUE(fetcher.fetches.empty());
        return;
    }
    ASSERT_EQ(fetcher.fetches.size(), 1u);
    EXPECT_EQ(fetcher.fetches[0].request.url, c.fetchURL);
    EXPECT_EQ(fetcher.fetches[0].request.acceptJSON, c.acceptJSON);
    EXPECT_EQ(resolver->expectedResponseType(), c.expected);
    EXPECT_EQ(resolver->requestIdentifier(), "m1");
    EXPECT_EQ(resolver->requestURL(), c.link);
}

// With "known" a link needs a matching row, with "YES" an unknown site is read as opengraph, and
// "NO" stops even a known one. The link is escaped whole into the url parameter, so "&t=1/2"
// becomes "%26t%3D1%2F2" and cannot add parameters of its own. It follows "?" or, when the
// endpoint already has a query, "&". Matching ignores case, but the link is passed on with its
// case kept. Links that are not http or https are refused even with "YES".
INSTANTIATE_TEST_SUITE_P(Table, ResolverStart,
    testing::Values(
        StartCase { "youtubeEndpointEscapesTheLink", "https://www.youtube.com/watch?v=abc&t=1/2", "known", true,
            "https://www.youtube.com/oembed?url=https%3A%2F%2Fwww.youtube.com%2Fwatch%3Fv%3Dabc%26t%3D1%2F2", "json",
            true },
        StartCase { "upperCaseLinkMatches", "HTTPS://WWW.YOUTUBE.COM/WATCH?V=X", "known", true,
            "https://www.youtube.com/oembed?url=HTTPS%3A%2F%2FWWW.YOUTUBE.COM%2FWATCH%3FV%3DX", "json", true },
        StartCase { "endpointWithQueryGetsAmpersand", "https://blog.press.example/2024/01/post", "known", true,
            "https://api.press.example/oembed/1.0/"
            "?for=zolan.example&url=https%3A%2F%2Fblog.press.example%2F2024%2F01%2Fpost",
            "json", true },
        StartCase {
            "openGraphRow", "https://github.com/a/b", "known", true, "https://github.com/a/b", "opengraph", false },
        StartCase { "directRow", "http://cl.ly/abc", "known", true, "http://cl.ly/abc", "direct", false },
        StartCase { "unknownSiteWithKnown", "https://unknown.example/page", "known", false, "", "", false },
        StartCase { "unknownSiteWithYES", "https://unknown.example/page", "YES", true, "https://unknown.example/page",
            "opengraph", false },
        StartCase { "knownSiteWithNO", "https://www.youtube.com/watch?v=abc", "NO", false, "", "", false },
        StartCase {
            "addressInsideLongerText", "see https://www.youtube.com/watch?v=abc", "known", false, "", "", false },
        StartCase { "otherHostNamingTheServiceInItsPath", "https://evil.example/youtube.com/watch", "known", false, "",
            "", false },
        StartCase { "notAWebLink", "javascript:alert(1)//youtube.com/", "YES", false, "", "", false },
        StartCase { "fileLink", "file:///etc/passwd", "YES", false, "", "", false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkProviderTable, SkipsPatternsThatDoNotCompileAndLogsThem)
{
    ZLNotificationCenter center;
    std::vector<std::string> errors;
    // The observer is added before the table is parsed, because the errors are sent during
    // fromJSON().
    center.addObserver(std::string(ZLErrorEvent), nullptr, [&](const ZLNotification& n) {
        if (auto message = n.value<std::string>(ZLEventLoggerMessage)) {
            errors.push_back(*message);
        }
    });
    ZLEventSource events(center, "ZLHTTPMetaResolver", nullptr);
    auto table = ZLLinkProviderTable::fromJSON(kTable, &events);
    ASSERT_TRUE(table);
    // Five rows go in and one fails to compile. By contrast, a "providers" value that is not a
    // list, or text that is not JSON, rejects the whole table.
    EXPECT_EQ(table->size(), 4u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "error creating regex ([unclosed");
    EXPECT_FALSE(ZLLinkProviderTable::fromJSON("{\"providers\": 3}"));
    EXPECT_FALSE(ZLLinkProviderTable::fromJSON("not json"));
}

TEST(LinkProviderTable, InstalledTableParsesAndCoversItsServices)
{
    auto table = ZLLinkProviderTable::fromFile(std::string(ZOLAN_SOURCE_DIR) + "/resources/previews/providers.json");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->targetFor("https://youtu.be/abc"), "https://www.youtube.com/oembed");
    EXPECT_EQ(table->targetFor("https://www.flickr.com/photos/x/1"), "https://www.flickr.com/services/oembed");
    // The photos path matches while the groups path on the same host does not, so rows may depend
    // on the path as well as on the host.
    EXPECT_EQ(table->targetFor("https://www.flickr.com/groups/x"), std::nullopt);
    EXPECT_EQ(table->targetFor("https://d.pr/i/abc"), "opengraph");
    EXPECT_EQ(table->targetFor("https://www.hulu.com/watch/123"), "https://www.hulu.com/api/oembed.json");
    EXPECT_EQ(table->targetFor("https://example.com/"), std::nullopt);
}

TEST_F(MetaResolverTest, OpenGraphTagsWithTheirPictureKeptHere)
{
    auto resolver = make();
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://github.com/a/b", "m1", "known"));
    // The last of two og:title tags wins, and expr:content is used where content is missing. The
    // video, the tag without content, the one using name in place of property and the one in the
    // body must all be left out.
    fetcher.answerBody(0,
        "<html><head><meta property=\"og:title\" content=\"First\">"
        "<meta property=\"og:title\" content=\"Repo\">"
        "<meta property=\"og:description\" expr:content=\"Fallback\">"
        "<meta property=\"og:image\" content=\"https://cdn.example/p.png\">"
        "<meta property=\"og:video\" content=\"https://cdn.example/v.mp4\">"
        "<meta property=\"og:empty\">"
        "<meta name=\"og:name\" content=\"not a property\"></head>"
        "<body><meta property=\"og:site_name\" content=\"in the body\"></body></html>");
    ASSERT_EQ(fetcher.fetches.size(), 2u);
    EXPECT_EQ(fetcher.fetches[1].request.url, "https://cdn.example/p.png");
    // The tags are already known here, but the report waits for the picture so that the delegate
    // hears once, with everything.
    EXPECT_EQ(recorder.calls, 0);
    fetcher.answerBody(1, kPNG);
    ASSERT_TRUE(recorder.metadata);
    // The page's picture address is replaced by one on this device, ending in the number the store
    // gave the picture, here 1.
    EXPECT_EQ(*recorder.metadata,
        (nlohmann::json {
            { "title", "Repo" }, { "description", "Fallback" }, { "image", "thtp://" + kOwnDevice + "/preview/1" } }));
    EXPECT_EQ(images.image(1), THBytes(kPNG.begin(), kPNG.end()));
}

struct PictureCase
{
    const char* name;
    std::string body;
    bool truncated;
    bool kept;
};

class PreviewPicture : public MetaResolverTest, public testing::WithParamInterface<PictureCase>
{
};

// The picture's content decides whether it is kept. A refused picture does not fail the lookup:
// the title is still reported.
TEST_P(PreviewPicture, KeptOnlyWhenItIsAPicture)
{
    const auto& c = GetParam();
    auto resolver = make();
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://www.youtube.com/watch?v=1", "m", "known"));
    fetcher.answerBody(0,
        R"j({"title":"T","html":"<iframe src=x></iframe>","thumbnail_url":"https://i.example/t","thumbnail_width":"480"})j");
    ASSERT_EQ(fetcher.fetches.size(), 2u);
    ZLHTTPFetchResult result;
    result.ok = true;
    result.body = c.body;
    result.truncated = c.truncated;
    // The result is built by hand because answerBody() has no way to set truncated.
    fetcher.answer(1, result);
    ASSERT_TRUE(recorder.metadata);
    nlohmann::json expected { { "title", "T" } };
    // The width goes with the picture: it is reported only if the picture was kept, and the string
    // "480" becomes the number 480.
    if (c.kept) {
        expected["thumbnail_url"] = "thtp://" + kOwnDevice + "/preview/1";
        expected["thumbnail_width"] = 480;
    }
    EXPECT_EQ(*recorder.metadata, expected);
    EXPECT_EQ(images.size(), c.kept ? 1u : 0u);
}

// The WebP row gives its length because the literal holds zero bytes that would otherwise end the
// string after "RIFF". The last row has the right signature but is refused because its body was
// cut.
INSTANTIATE_TEST_SUITE_P(Table, PreviewPicture,
    testing::Values(PictureCase { "png", kPNG, false, true },
        PictureCase { "jpeg", std::string("\xff\xd8\xff\xe0 jfif", 8), false, true },
        PictureCase { "gif", "GIF89a....", false, true },
        PictureCase { "webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), false, true },
        PictureCase { "svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script></svg>", false, false },
        PictureCase { "html", "<html><script>x()</script></html>", false, false },
        PictureCase { "cutAtTheSizeLimit", kPNG, true, false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetaResolverTest, OEmbedGivesPlainFieldsOnly)
{
    auto resolver = make(false);
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://www.youtube.com/watch?v=1", "m", "known"));
    // The raw string needs a delimiter because the text "javascript:x()" is followed by a quote,
    // and that pair would end a plain raw literal. Of the fields here, html, author_url, version,
    // the nested title2 and the script link are dropped, and the height "360" becomes a number.
    fetcher.answerBody(0, R"j({"title":"T","author_name":"A","provider_name":"P","description":"D","type":"video",
        "html":"<script>x()</script>","width":640,"height":"360","thumbnail_url":"javascript:x()",
        "author_url":"https://a.example/","version":"1.0","title2":{"nested":true}})j");
    ASSERT_TRUE(recorder.metadata);
    EXPECT_EQ(*recorder.metadata,
        (nlohmann::json { { "title", "T" }, { "author_name", "A" }, { "provider_name", "P" }, { "description", "D" },
            { "type", "video" }, { "width", 640 }, { "height", 360 } }));
    EXPECT_EQ(fetcher.fetches.size(), 1u);
}

// The bytes fetched for the link are themselves the picture, so they go straight to the store and
// no second fetch is made.
TEST_F(MetaResolverTest, DirectPictureLinkBecomesItsOwnPreview)
{
    auto resolver = make();
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://cl.ly/pic", "m", "known"));
    fetcher.answerBody(0, kPNG);
    ASSERT_TRUE(recorder.metadata);
    EXPECT_EQ(*recorder.metadata,
        (nlohmann::json { { "type", "photo" }, { "thumbnail_url", "thtp://" + kOwnDevice + "/preview/1" } }));
    EXPECT_EQ(fetcher.fetches.size(), 1u);
}

// An absent body means that the fetch itself fails; a body that is present arrives as a successful
// answer.
struct FailureCase
{
    const char* name;
    std::string link;
    std::optional<std::string> body;
    std::string reason;
};

class ResolverFailure : public MetaResolverTest, public testing::WithParamInterface<FailureCase>
{
};

TEST_P(ResolverFailure, IsReportedOnce)
{
    const auto& c = GetParam();
    auto resolver = make();
    // "YES" lets the rows use a.example, which has no row in the table and so is read as an
    // OpenGraph page.
    ASSERT_TRUE(resolver->requestMetaDataForURL(c.link, "m", "YES"));
    if (c.body) {
        fetcher.answerBody(0, *c.body);
    } else {
        fetcher.answerError(0, "refused address 127.0.0.1 (loopback)");
    }
    EXPECT_EQ(recorder.calls, 1);
    EXPECT_FALSE(recorder.metadata);
    EXPECT_EQ(recorder.reason, c.reason);
}

// A fetch error reaches the delegate word for word. An oEmbed answer holding only html counts as
// empty, because html is never passed on.
INSTANTIATE_TEST_SUITE_P(Table, ResolverFailure,
    testing::Values(
        FailureCase { "networkError", "https://a.example/", std::nullopt, "refused address 127.0.0.1 (loopback)" },
        FailureCase { "pageWithoutTags", "https://a.example/", "<html><head><title>x</title></head></html>",
            "the page has no OpenGraph tags" },
        FailureCase { "oembedErrorPage", "https://www.youtube.com/watch?v=1", "<html>404 Not Found</html>",
            "the answer holds no metadata" },
        FailureCase { "oembedWithOnlyHTML", "https://www.youtube.com/watch?v=1", R"({"html":"<b>x</b>"})",
            "the answer holds no metadata" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetaResolverTest, DestroyingTheResolverCancelsItsFetch)
{
    auto resolver = make();
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://github.com/a/b", "m", "known"));
    resolver.reset();
    EXPECT_EQ(fetcher.cancelled.count(fetcher.fetches[0].token), 1u);
    // A result the fetcher had already posted is dropped.
    auto callback = fetcher.fetches[0].callback;
    // The stored callback is run directly, since answer() would drop it for its cancelled token.
    // The resolver no longer exists at this point, so the callback must find that out without
    // touching it.
    ZLHTTPFetchResult late;
    late.ok = true;
    late.body = "<html><head><meta property=og:title content=x></head></html>";
    callback(late);
    EXPECT_EQ(recorder.calls, 0);
}

// The title has already arrived when the cancel comes, yet it is not reported. The late body is a
// proper PNG start, so an empty store shows that the callback was ignored and not that the picture
// was refused.
TEST_F(MetaResolverTest, CancelDuringThePictureFetchEndsSilently)
{
    auto resolver = make();
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://www.youtube.com/watch?v=1", "m", "known"));
    fetcher.answerBody(0, R"({"title":"T","thumbnail_url":"https://i.example/t"})");
    ASSERT_EQ(fetcher.fetches.size(), 2u);
    resolver->cancel();
    EXPECT_EQ(fetcher.cancelled.count(fetcher.fetches[1].token), 1u);
    auto callback = fetcher.fetches[1].callback;
    ZLHTTPFetchResult late;
    late.ok = true;
    late.body = kPNG;
    callback(late);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(images.size(), 0u);
}

// The second request comes while the first is still unanswered; it is refused and sends nothing.
TEST_F(MetaResolverTest, OneLookupPerResolver)
{
    auto resolver = make();
    ASSERT_TRUE(resolver->requestMetaDataForURL("https://github.com/a/b", "m", "known"));
    EXPECT_FALSE(resolver->requestMetaDataForURL("https://github.com/c/d", "n", "known"));
    EXPECT_EQ(fetcher.fetches.size(), 1u);
}

} // namespace
