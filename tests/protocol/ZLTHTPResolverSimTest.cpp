// thtp URLs: stored pictures answered without traffic, everything else as a
// THTP GET of the URL's path; hostile URLs answered 404 before any identity
// or traffic is made; content types only ever images or opaque bytes.

#include "ZLTHTPSimDevice.h"
#include "protocol/ZLContentSniffer.h"
#include "protocol/ZLPreviewImageStore.h"
#include "protocol/ZLTHTPURLResolver.h"
#include "protocol/ZLThumbnailLookup.h"

#include <gtest/gtest.h>

namespace {

// The full eight-byte PNG signature; the sniffer cases at the end show that its first four bytes
// are not enough.
const THBytes kPngMagic = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };

// Makes bytes that start like a given image format and go on with a pattern. The size must be at
// least that of the magic, or the copy would run past the end.
THBytes withMagic(const THBytes& magic, std::size_t size)
{
    auto bytes = patternBytes(size, 6);
    std::copy(magic.begin(), magic.end(), bytes.begin());
    return bytes;
}

// An in-memory picture store keyed by hashname. Each lookup is noted in asked, found or not, so a
// test can tell a miss from a store that was not consulted.
class StoredThumbnails : public ZLThumbnailLookup
{
public:
    std::optional<THBytes> storedThumbnail(const std::string& deviceHashname) override
    {
        asked.push_back(deviceHashname);
        auto found = pictures.find(deviceHashname);
        return found == pictures.end() ? std::nullopt : std::optional<THBytes>(found->second);
    }
    std::map<std::string, THBytes> pictures;
    std::vector<std::string> asked;
};

// Collects the answers to one or more loads, with the simulated time of each at the same index.
// Keeping a list lets a test notice a callback that runs twice.
struct Resolved
{
    std::vector<ZLTHTPURLResolver::Result> results;
    std::vector<std::int64_t> times;
};

class ZLTHTPResolverSim : public THSimSeedTest
{
protected:
    // The callback keeps references to into and sim, so both must still exist when the answer
    // comes, which may be long after this returns.
    void resolve(ZLTHTPURLResolver& resolver, const std::string& url, Resolved& into, THSimulator& sim)
    {
        resolver.resolve(url, [&into, &sim](const ZLTHTPURLResolver::Result& result) {
            into.results.push_back(result);
            into.times.push_back(sim.elapsedMillis());
        });
    }
};

TEST_P(ZLTHTPResolverSim, StoredPictureIsAnsweredWithoutTrafficWhateverTheQuery)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    StoredThumbnails thumbnails;
    const auto host = b.node.local->hashname();
    // The picture is stored under B's hashname while A and B are left unconnected, so a correct
    // body can come from the store alone.
    thumbnails.pictures[host] = withMagic(kPngMagic, 1500);
    ZLTHTPURLResolver resolver(*a.server, thumbnails);

    Resolved resolved;
    resolve(resolver, "thtp://" + host + "/profile/thumbnail.png?timestamp=1700000000", resolved, sim);
    // The scheme in capitals must work like the lower-case one, and leaving out the query must
    // give the same picture.
    resolve(resolver, "THTP://" + host + "/profile/thumbnail.png", resolved, sim);
    // The simulation has not run yet, so both answers were given inside resolve.
    ASSERT_EQ(resolved.results.size(), 2u);
    for (const auto& result : resolved.results) {
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.contentType, "image/png");
        EXPECT_EQ(result.body, thumbnails.pictures[host]);
    }
    // No line, no channel, not even an identity for the device.
    EXPECT_EQ(a.node.context->identities().find(host), nullptr);
    EXPECT_TRUE(a.node.sw().openLines().empty());
    EXPECT_EQ(resolver.pendingCount(), 0u);
}

TEST_P(ZLTHTPResolverSim, OtherPathsAndUnknownPicturesAreFetchedOverTHTP)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    // JPEG bytes behind a URL that ends in .png: the expected image/jpeg shows that the type comes
    // from the content, not from the name.
    b.profile.picture = withMagic({ 0xff, 0xd8, 0xff }, 2222);
    const std::string chat = "00000001@" + std::string(64, 'c');
    b.chats.knownChat = chat;
    b.chats.bodySource = std::make_shared<ZLTHTPCountingSource>(3000);
    StoredThumbnails thumbnails;
    connect(sim, a, b);
    ZLTHTPURLResolver resolver(*a.server, thumbnails);
    const auto host = b.node.local->hashname();

    Resolved picture, attachment, missing, own;
    resolve(resolver, "thtp://" + host + "/profile/thumbnail.png?timestamp=5", picture, sim);
    // Called thumbnail.png, but an attachment: fetched, never the picture.
    resolve(resolver, "thtp://" + host + "/chat/" + chat + "/attachments/thumbnail.png", attachment, sim);
    resolve(resolver, "thtp://" + host + "/nothing/here", missing, sim);
    // A URL that names this device is answered from its own profile. The result is checked before
    // the simulation runs, so it needed no other device.
    a.profile.picture = withMagic({ 'G', 'I', 'F', '8', '9', 'a' }, 100);
    resolve(resolver, "thtp://" + a.node.local->hashname() + "/profile/thumbnail.png", own, sim);
    ASSERT_EQ(own.results.size(), 1u);
    EXPECT_EQ(own.results[0].contentType, "image/gif");
    EXPECT_EQ(own.results[0].body, a.profile.picture);

    ASSERT_TRUE(sim.runUntil(
        [&] { return !picture.results.empty() && !attachment.results.empty() && !missing.results.empty(); }, 10000));
    // The store was asked once, for B's profile picture. Neither the attachment with the same file
    // name nor this device's own picture led to a lookup.
    EXPECT_EQ(thumbnails.asked, std::vector<std::string> { host });
    EXPECT_EQ(picture.results[0].status, 200);
    EXPECT_EQ(picture.results[0].contentType, "image/jpeg");
    EXPECT_EQ(picture.results[0].body, b.profile.picture);
    EXPECT_EQ(attachment.results[0].status, 200);
    EXPECT_EQ(attachment.results[0].body.size(), 3000u);
    EXPECT_EQ(attachment.results[0].contentType, "application/octet-stream");
    // The chat handler saw just the attachment request, with the path intact and without scheme or
    // host.
    ASSERT_EQ(b.chats.asked.size(), 1u);
    EXPECT_EQ(b.chats.asked[0].path, "/chat/" + chat + "/attachments/thumbnail.png");
    EXPECT_EQ(missing.results[0].status, 404);
    // The answering device's text is passed on with the 404, but typed as opaque bytes.
    EXPECT_EQ(thString(missing.results[0].body), "File not found... yo");
    EXPECT_EQ(missing.results[0].contentType, "application/octet-stream");
    EXPECT_EQ(resolver.pendingCount(), 0u);
}

TEST_P(ZLTHTPResolverSim, SilentDeviceEndsTheLoadAtTheTimeOut)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    // B can be reached but has no THTP server, so the request gets no answer and the load has to
    // end by itself.
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB, /*withServer=*/false);
    StoredThumbnails thumbnails;
    connect(sim, a, b);
    ZLTHTPURLResolver resolver(*a.server, thumbnails);

    Resolved resolved;
    auto start = sim.elapsedMillis();
    resolve(resolver, "thtp://" + b.node.local->hashname() + "/profile", resolved, sim);
    // Runs well past the time-out, so a second answer after the first would show up in the count.
    sim.runFor(5 * 60 * 1000);
    ASSERT_EQ(resolved.results.size(), 1u);
    // The load ends exactly at the request's time-out, measured from the call to resolve.
    EXPECT_EQ(resolved.times[0] - start, ZLTHTPRequest::kTimeoutMillis);
    EXPECT_EQ(resolved.results[0].status, 404);
    EXPECT_TRUE(resolved.results[0].timedOut);
    EXPECT_EQ(resolver.pendingCount(), 0u);
}

TEST_P(ZLTHTPResolverSim, HostileUrlsAnswerNotFoundWithoutIdentityOrTraffic)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    StoredThumbnails thumbnails;
    ZLTHTPURLResolver resolver(*a.server, thumbnails);
    const std::string hex(64, 'a');
    // A single capital digit in an otherwise valid hashname is enough to refuse it; the host is
    // not folded to lower case.
    std::string upper = hex;
    upper[10] = 'A';

    // Each case breaks one rule of the URL: host length or alphabet, scheme, escapes or path
    // segments. The escaped forms matter because %2e%2e decodes to a dot-dot segment and %2f to an
    // extra separator, so checking the raw text alone would let them through.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "upper-case host", "thtp://" + upper + "/profile" },
        { "63-digit host", "thtp://" + hex.substr(1) + "/profile" },
        { "65-digit host", "thtp://" + hex + "a/profile" },
        { "not hex", "thtp://" + std::string(64, 'g') + "/profile" },
        { "no host", "thtp:///profile" },
        { "host with a port", "thtp://" + hex + ":80/profile" },
        { "NUL in the path", "thtp://" + hex + "/chat/x/attachments/a%00.png" },
        { "dot-dot segment", "thtp://" + hex + "/chat/x/../../profile" },
        { "escaped dot-dot", "thtp://" + hex + "/chat/x/%2e%2e/y" },
        { "encoded slash", "thtp://" + hex + "/chat/x%2fy/z" },
        { "another scheme", "http://" + hex + "/profile" },
        { "bad escape", "thtp://" + hex + "/a%zz" },
        { "no scheme", hex + "/profile" },
        { "empty", "" },
    };
    auto identitiesBefore = a.node.context->identities().size();
    for (const auto& [name, url] : cases) {
        SCOPED_TRACE(name);
        auto errorsBefore = a.events.errors();
        Resolved resolved;
        resolve(resolver, url, resolved, sim);
        ASSERT_EQ(resolved.results.size(), 1u);
        EXPECT_EQ(resolved.results[0].status, 404);
        EXPECT_EQ(resolved.results[0].contentType, "application/octet-stream");
        // Each refusal posts exactly one error event, counted from just before the call.
        EXPECT_EQ(a.events.errors(), errorsBefore + 1);
    }
    // Checked once after all cases: a refused URL must not add an identity, since some of them
    // contain a well-formed hashname.
    EXPECT_EQ(a.node.context->identities().size(), identitiesBefore);
    EXPECT_TRUE(thumbnails.asked.empty());
    EXPECT_TRUE(a.node.sw().openLines().empty());
    // No open line is not enough, as one could still be in the making; the hashname used in
    // several cases must not have a pending line either.
    EXPECT_FALSE(a.node.sw().hasPendingLine(hex));
    EXPECT_EQ(resolver.pendingCount(), 0u);
}

TEST_P(ZLTHTPResolverSim, PreviewPicturesAreAnsweredOnlyForThisDeviceAndNeverAsked)
{
    THSimulator sim(seed());
    ZLTHTPSimDevice a(sim, "A", "a", kTHTPAddressA);
    ZLTHTPSimDevice b(sim, "B", "b", kTHTPAddressB);
    StoredThumbnails thumbnails;
    connect(sim, a, b);
    ZLTHTPURLResolver resolver(*a.server, thumbnails);
    ZLPreviewImageStore images;
    // Previews are served only after the resolver is given a store; it gets a pointer, so the
    // store must stay alive while URLs are resolved.
    resolver.setPreviewImages(&images);
    auto picture = withMagic(kPngMagic, 900);
    auto number = images.add(picture);
    const auto own = a.node.local->hashname();
    const auto other = b.node.local->hashname();

    // The store holds one picture, so number + 1 is unknown. A leading zero and a further path
    // segment are refused instead of being read as a number. B is connected, so its 404 is a
    // decision, not a failure to reach it.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        { "own picture", ZLPreviewImageStore::urlFor(own, number), 200 },
        { "own, unknown number", ZLPreviewImageStore::urlFor(own, number + 1), 404 },
        { "own, not a number", "thtp://" + own + "/preview/01", 404 },
        { "own, below the number", "thtp://" + own + "/preview/1/x", 404 },
        // Another device's previews are its own business: never asked for.
        { "another device's", ZLPreviewImageStore::urlFor(other, number), 404 },
    };
    for (const auto& [name, url, status] : cases) {
        SCOPED_TRACE(name);
        Resolved resolved;
        resolve(resolver, url, resolved, sim);
        // Answered in place: a load that asked a device would answer only
        // once the simulation runs.
        ASSERT_EQ(resolved.results.size(), 1u);
        EXPECT_EQ(resolved.results[0].status, status);
        if (status == 200) {
            EXPECT_EQ(resolved.results[0].body, picture);
            EXPECT_EQ(resolved.results[0].contentType, "image/png");
        }
    }
    // The refusal for B's preview must not have turned into a request to B.
    EXPECT_TRUE(b.chats.asked.empty());
    EXPECT_EQ(resolver.pendingCount(), 0u);
}

// Runs each TEST_P above once for every seed; the sniffer test below needs no simulation and runs
// once.
INSTANTIATE_TEST_SUITE_P(Seeds, ZLTHTPResolverSim, ::testing::ValuesIn(simSeeds()), simSeedName);

TEST(ZLContentSniffer, OnlyImageFormatsAreNamed)
{
    using namespace std::string_view_literals;
    auto bytes = [](std::string_view text) { return THBytes(text.begin(), text.end()); };
    // The sv suffix keeps the zero bytes of the RIFF length, where a plain C string would end at
    // the first one. WEBP must stand at offset 8: WAVE has the same RIFF start, and the text
    // ending in WEB is one byte short. HTML and SVG stay opaque so that fetched bytes are not
    // shown as a page.
    const std::vector<std::pair<THBytes, std::string>> cases = {
        { kPngMagic, "image/png" },
        { { 0xff, 0xd8, 0xff, 0xe0 }, "image/jpeg" },
        { bytes("GIF87a...."), "image/gif" },
        { bytes("GIF89a"), "image/gif" },
        { bytes("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp" },
        { bytes("RIFF\x10\0\0\0WAVEfmt "sv), "application/octet-stream" },
        { bytes("RIFF\x10\0\0\0WEB"sv), "application/octet-stream" },
        { { 0x89, 'P', 'N', 'G' }, "application/octet-stream" },
        { { 0xff, 0xd8 }, "application/octet-stream" },
        { bytes("<html><script>alert(1)</script>"), "application/octet-stream" },
        { bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), "application/octet-stream" },
        { bytes("<?xml version=\"1.0\"?><svg/>"), "application/octet-stream" },
        { {}, "application/octet-stream" },
        { bytes("File not found... yo"), "application/octet-stream" },
    };
    for (const auto& [body, type] : cases) {
        EXPECT_EQ(ZLContentSniffer::contentType(body), type) << thString(body);
    }
}

} // namespace
