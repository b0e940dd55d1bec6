#pragma once

#include "ZLHTTPFetcher.h"
#include "events/ZLEventSource.h"

#include <nlohmann/json.hpp>
#include <string>

class ZLHTTPMetaResolverDelegate;
class ZLLinkProviderTable;
class ZLNotificationCenter;
class ZLPreviewImageStore;

// The metadata of one link in a chat message, for its preview: from the
// oEmbed endpoint of a known service, from the OpenGraph tags of the page,
// or from the linked document itself, as the provider table says; links of
// no listed service only when the setting "resolveURLMetadata" is "YES".
//
// What reaches the page is plain data: oEmbed and documents give only their
// plain fields (never their "html"), OpenGraph its tags without media URLs,
// and a preview picture is fetched here (under the same network rules),
// kept only when it is a PNG, JPEG, GIF or WebP picture, and handed over as
// a thtp URL of this device, so the page never loads anything from the web.
//
// Single use: one lookup per resolver. Destroying the resolver (its chat
// closed) or cancel() stops the lookup; the delegate then hears nothing.
class ZLHTTPMetaResolver
{
public:
    static constexpr const char* kExpectJSON = "json";
    static constexpr const char* kExpectOpenGraph = "opengraph";
    static constexpr const char* kExpectDocument = "direct";

    struct Services
    {
        ZLHTTPFetcher& fetcher;
        const ZLLinkProviderTable& providers;
        ZLNotificationCenter& center;
        // Where preview pictures go, and this device's hashname for their
        // URLs; without them no picture is kept.
        ZLPreviewImageStore* images = nullptr;
        std::string ownDevice;
    };

    explicit ZLHTTPMetaResolver(Services services);
    ~ZLHTTPMetaResolver();

    ZLHTTPMetaResolver(const ZLHTTPMetaResolver&) = delete;
    ZLHTTPMetaResolver& operator=(const ZLHTTPMetaResolver&) = delete;

    // Not owned; it must outlive the lookup or cancel it.
    void setDelegate(ZLHTTPMetaResolverDelegate* delegate) { m_delegate = delegate; }

    // True when a request was started. `setting` is the value of
    // "resolveURLMetadata" ("YES", "known", "NO").
    bool requestMetaDataForURL(const std::string& url, const std::string& identifier, const std::string& setting);
    void cancel();

    const std::string& requestURL() const { return m_requestURL; }
    const std::string& requestIdentifier() const { return m_requestIdentifier; }
    // What was asked of the network (the endpoint with the link, or the
    // link), and how its answer is read.
    const std::string& fetchURL() const { return m_fetchURL; }
    const std::string& expectedResponseType() const { return m_expectedResponseType; }

    // The endpoint with "url" set to the link, every reserved character of
    // the link percent-escaped.
    static std::string endpointURL(const std::string& endpoint, const std::string& link);
    // The scheme and host of a URL, for logs: the rest of a link can carry
    // what its sender meant only for the chat.
    static std::string shownURL(const std::string& url);

private:
    void received(ZLHTTPFetchResult result);
    nlohmann::json metadataFrom(const ZLHTTPFetchResult& result);
    void fetchThumbnail(nlohmann::json metadata, const std::string& key, const std::string& url);
    void thumbnailReceived(nlohmann::json metadata, const std::string& key, ZLHTTPFetchResult result);
    void finish(const nlohmann::json& metadata);
    void fail(const std::string& reason);

    Services m_services;
    ZLEventSource m_events;
    ZLHTTPMetaResolverDelegate* m_delegate = nullptr;
    std::string m_requestURL;
    std::string m_requestIdentifier;
    std::string m_fetchURL;
    std::string m_expectedResponseType = kExpectJSON;
    bool m_started = false;
    ZLHTTPFetcher::Token m_token = 0;
    bool m_fetching = false;
    // What the fetch callbacks check: gone when the resolver is.
    std::shared_ptr<bool> m_alive;
};
