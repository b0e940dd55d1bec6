/*
 * Looks up the preview metadata of one link. requestMetaDataForURL() picks, by setting and
 * provider table, what to fetch and how to read it; received() turns the answer into JSON through
 * metadataFrom(), and when that names a picture, fetchThumbnail() may start a second fetch that
 * ends in thumbnailReceived(). A started lookup ends in finish() or fail(), where the delegate may
 * destroy the resolver, unless cancel() comes first. One fetch runs at a time, held in m_token
 * while m_fetching is set; m_alive lets callbacks of a cancelled one do nothing.
 */
#include "ZLHTTPMetaResolver.h"

#include "ZLHTTPMetaResolverDelegate.h"
#include "ZLLinkProviderTable.h"
#include "ZLOEmbedReader.h"
#include "ZLOpenGraphReader.h"
#include "ZLPreviewText.h"
#include "protocol/ZLContentSniffer.h"
#include "protocol/ZLPreviewImageStore.h"

#include <cctype>

namespace {

constexpr std::size_t kMaxOpenGraphKeys = 32;
constexpr std::size_t kMaxLinkBytes = ZLLinkProviderTable::kMaxLinkBytes;

// A text shorter than n comes back whole, so isWebURL() is false for it. The cast matters because
// tolower() is undefined for negative char values.
std::string lowerPrefix(const std::string& text, std::size_t n)
{
    std::string head = text.substr(0, n);
    for (auto& c : head) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return head;
}

bool isWebURL(const std::string& url)
{
    return lowerPrefix(url, 7) == "http://" || lowerPrefix(url, 8) == "https://";
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// OpenGraph tags whose value the page would load (pictures, videos,
// sounds) are not handed over; "image" comes back as our own picture URL.
bool isMediaKey(const std::string& key)
{
    return startsWith(key, "image") || startsWith(key, "video") || startsWith(key, "audio");
}

// Goes by the bytes, not by the content type the server sent: whatever type the sniffer recognises
// counts as a picture.
bool isPicture(std::string_view body)
{
    THByteView bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    return ZLContentSniffer::contentType(bytes) != ZLContentSniffer::kOctetStream;
}

} // namespace

// m_events is built from m_services.center, so m_services must stay declared before it in the
// class.
ZLHTTPMetaResolver::ZLHTTPMetaResolver(Services services)
    : m_services(std::move(services))
    , m_events(m_services.center, "ZLHTTPMetaResolver", this)
    , m_alive(std::make_shared<bool>(true))
{
    m_events.methodCall("init");
}

ZLHTTPMetaResolver::~ZLHTTPMetaResolver()
{
    cancel();
}

// Replacing m_alive expires the weak pointers held by earlier callbacks, so a late one returns at
// once. m_started stays set, so a cancelled resolver cannot start another lookup.
void ZLHTTPMetaResolver::cancel()
{
    if (m_fetching) {
        m_fetching = false;
        m_services.fetcher.cancel(m_token);
    }
    m_alive = std::make_shared<bool>(true);
}

// The link is escaped byte by byte: '/' is 0x2F, so its halves 2 and 15 pick "2" and "F" and give
// "%2F". Reading it as unsigned char keeps both indexes within 0 to 15 for bytes above 0x7F. An
// endpoint that already has a query gets "&url=", any other "?url=".
std::string ZLHTTPMetaResolver::endpointURL(const std::string& endpoint, const std::string& link)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (unsigned char c : link) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            escaped.push_back(static_cast<char>(c));
        } else {
            escaped.push_back('%');
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0x0f]);
        }
    }
    return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + "url=" + escaped;
}

std::string ZLHTTPMetaResolver::shownURL(const std::string& url)
{
    auto scheme = url.find("://");
    if (scheme == std::string::npos || scheme > 16) {
        return "(" + std::to_string(url.size()) + " bytes)";
    }
    auto end = url.find_first_of("/?#", scheme + 3);
    std::string origin = url.substr(0, end == std::string::npos ? url.size() : end);
    if (origin.find('@') != std::string::npos || origin.size() > 300) {
        return "(" + std::to_string(url.size()) + " bytes)";
    }
    return ZLPreviewText::clean(origin, 300) + "/... (" + std::to_string(url.size()) + " bytes)";
}

bool ZLHTTPMetaResolver::requestMetaDataForURL(
    const std::string& url, const std::string& identifier, const std::string& setting)
{
    static constexpr std::string_view method = "requestMetaDataForURL:forIdentifier:";
    m_events.methodCall(method);
    if (m_started) {
        m_events.warning(method, "a resolver looks up one link only");
        return false;
    }
    m_requestURL = url;
    m_requestIdentifier = identifier;
    m_events.info(method, "metadata for url {} requested for identifier {}", shownURL(url),
        ZLPreviewText::clean(identifier, 200));
    if (setting == "NO") {
        return false;
    }
    if (url.size() > kMaxLinkBytes || !isWebURL(url)) {
        m_events.info(method, "only http and https links are previewed");
        return false;
    }
    // No target means an unlisted service, fetched only with "YES". Two special targets fetch the
    // link itself; any other target is an endpoint that gets the link as a parameter and answers
    // in JSON.
    auto target = m_services.providers.targetFor(url);
    ZLHTTPFetchRequest request;
    if (!target) {
        if (setting != "YES") {
            return false;
        }
        m_fetchURL = url;
        m_expectedResponseType = kExpectOpenGraph;
    } else if (*target == ZLLinkProviderTable::kDirect) {
        m_fetchURL = url;
        m_expectedResponseType = kExpectDocument;
    } else if (*target == ZLLinkProviderTable::kOpenGraph) {
        m_fetchURL = url;
        m_expectedResponseType = kExpectOpenGraph;
    } else {
        m_fetchURL = endpointURL(*target, url);
        m_expectedResponseType = kExpectJSON;
        request.acceptJSON = true;
    }
    m_events.info(method, "requestMetaDataForURL {}", shownURL(m_fetchURL));
    request.url = m_fetchURL;
    // Set only now, so a link refused above leaves the resolver free for another request. A
    // refusal is told by the return value alone; the delegate is not called.
    m_started = true;
    m_fetching = true;
    std::weak_ptr<bool> alive = m_alive;
    m_token = m_services.fetcher.fetch(std::move(request), [this, alive](ZLHTTPFetchResult result) {
        if (!alive.expired()) {
            received(std::move(result));
        }
    });
    return true;
}

nlohmann::json ZLHTTPMetaResolver::metadataFrom(const ZLHTTPFetchResult& result)
{
    const std::string& body = result.body;
    bool json = m_expectedResponseType == kExpectJSON;
    if (m_expectedResponseType == kExpectDocument) {
        if (isPicture(body)) {
            // The linked file is the picture itself.
            return { { "type", "photo" }, { "thumbnail_url", result.finalURL } };
        }
        // A linked document that is no picture is read as JSON when its first character after
        // white space is '{', otherwise as a page with tags.
        auto first = body.find_first_not_of(" \t\r\n");
        json = first != std::string::npos && body[first] == '{';
    }
    if (json) {
        // A cut document would not parse: it is no answer.
        return result.truncated ? nlohmann::json() : ZLOEmbedReader::read(body);
    }
    nlohmann::json tags = nlohmann::json::object();
    for (auto& [key, value] : ZLOpenGraphReader::read(body)) {
        if (tags.size() >= kMaxOpenGraphKeys) {
            break;
        }
        // An "image" value that is not a web URL falls through to the next test, where
        // isMediaKey() drops it. Skipped keys do not count towards the limit of 32.
        if (key == "image" && isWebURL(value)) {
            tags["image"] = value;
        } else if (!isMediaKey(key) && !key.empty()) {
            tags[key] = value;
        }
    }
    return tags.empty() ? nlohmann::json() : tags;
}

void ZLHTTPMetaResolver::received(ZLHTTPFetchResult result)
{
    m_fetching = false;
    if (!result.ok) {
        m_events.error("connection:didFailWithError:", "http connection error: {}", result.error);
        fail(result.error);
        return;
    }
    m_events.methodCall("connectionDidFinishLoading:");
    auto metadata = metadataFrom(result);
    if (!metadata.is_object() || metadata.empty()) {
        fail(m_expectedResponseType == kExpectOpenGraph ? "the page has no OpenGraph tags"
                                                        : "the answer holds no metadata");
        return;
    }
    // "thumbnail_url" is tried before "image". A value that cannot be fetched for our own store is
    // erased and the loop goes on; the first that can be starts the second fetch, and
    // thumbnailReceived() finishes the lookup instead of the call below.
    for (const char* key : { "thumbnail_url", "image" }) {
        if (metadata.contains(key)) {
            auto url = metadata[key].get<std::string>();
            if (m_services.images && !m_services.ownDevice.empty() && isWebURL(url)) {
                if (m_expectedResponseType == kExpectDocument && key == std::string("thumbnail_url")
                    && url == result.finalURL) {
                    // Already here: the link was the picture.
                    metadata[key] = ZLPreviewImageStore::urlFor(
                        m_services.ownDevice, m_services.images->add(THBytes(result.body.begin(), result.body.end())));
                    break;
                }
                fetchThumbnail(std::move(metadata), key, url);
                return;
            }
            metadata.erase(key);
        }
    }
    finish(metadata);
}

void ZLHTTPMetaResolver::fetchThumbnail(nlohmann::json metadata, const std::string& key, const std::string& url)
{
    ZLHTTPFetchRequest request;
    request.url = url;
    m_fetching = true;
    std::weak_ptr<bool> alive = m_alive;
    // The metadata waits inside the callback, not in a member; "mutable" lets it be moved out
    // again, which is fine because a callback runs once.
    m_token = m_services.fetcher.fetch(
        std::move(request), [this, alive, metadata = std::move(metadata), key](ZLHTTPFetchResult result) mutable {
            if (!alive.expired()) {
                thumbnailReceived(std::move(metadata), key, std::move(result));
            }
        });
}

void ZLHTTPMetaResolver::thumbnailReceived(nlohmann::json metadata, const std::string& key, ZLHTTPFetchResult result)
{
    m_fetching = false;
    // A truncated body is only the start of a picture, so it is refused. The limit is the
    // request's default maxBodyBytes, 1024 * 1024, which fetchThumbnail() leaves as it is.
    // m_services.images is set here, because received() checks it before starting this fetch.
    if (result.ok && !result.truncated && isPicture(result.body)) {
        auto number = m_services.images->add(THBytes(result.body.begin(), result.body.end()));
        metadata[key] = ZLPreviewImageStore::urlFor(m_services.ownDevice, number);
    } else {
        // The preview goes without a picture rather than with a remote one.
        m_events.info("connectionDidFinishLoading:", "preview picture not kept: {}",
            result.ok ? "not a PNG, JPEG, GIF or WebP picture of at most 1 MiB" : result.error);
        metadata.erase(key);
        metadata.erase("thumbnail_width");
        metadata.erase("thumbnail_height");
    }
    finish(metadata);
}

void ZLHTTPMetaResolver::finish(const nlohmann::json& metadata)
{
    // Web text may hold invalid UTF-8, on which dump() throws by default; "replace" puts U+FFFD in
    // its place.
    auto json = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (m_delegate) {
        // Last: the delegate may destroy this resolver.
        m_delegate->metaDataResolved(*this, json);
    }
}

void ZLHTTPMetaResolver::fail(const std::string& reason)
{
    m_events.info("connectionDidFinishLoading:", "no metadata: {}", reason);
    // Also the last step: callers must not touch members after fail() returns, as the resolver may
    // be gone.
    if (m_delegate) {
        m_delegate->metaDataFailed(*this, reason);
    }
}
