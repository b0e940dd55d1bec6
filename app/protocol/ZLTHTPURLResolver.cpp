/*
 * Resolves a URL in stages, from the cheapest check to a network request: parsing and validation,
 * then preview pictures, then a stored profile picture, and last a request to the device. The
 * early stages call the callback before resolve() returns. The last one parks the callback in the
 * load map, keyed by the request's address, until the request's delegate call collects it. Both
 * routes build their results through the same helper, so the content type comes from the body's
 * bytes and not from what the device claims.
 */
#include "ZLTHTPURLResolver.h"

#include "THIdentity.h"
#include "THIdentityRegistry.h"
#include "THNodeContext.h"
#include "ZLContentSniffer.h"
#include "ZLPreviewImageStore.h"
#include "ZLTHTPProfileSource.h"
#include "ZLTHTPRequest.h"
#include "ZLTHTPServer.h"
#include "ZLTHURI.h"
#include "ZLThumbnailLookup.h"
#include "events/ZLAppContext.h"
#include "log/CLCLogBudget.h"

namespace {

constexpr std::size_t kUrlTextLimit = 200;

}

ZLTHTPURLResolver::ZLTHTPURLResolver(ZLTHTPServer& server, ZLThumbnailLookup& thumbnails)
    : m_server(server)
    , m_thumbnails(thumbnails)
    , m_events(server.app().notificationCenter(), "ZLTHTPProtocol", this)
    , m_anchor(this, [](ZLTHTPRequestDelegate*) {})
{
}

ZLTHTPURLResolver::~ZLTHTPURLResolver()
{
    // The anchor goes before the loads, so a request that outlives or reacts to the clearing has
    // no resolver to call.
    m_anchor.reset();
    m_loads.clear();
}

ZLTHTPURLResolver::Result ZLTHTPURLResolver::resultFor(int status, THBytes body, bool timedOut)
{
    Result result;
    result.status = status;
    // The type has to be determined before the next line moves the body away.
    result.contentType = ZLContentSniffer::contentType(body);
    result.body = std::move(body);
    result.timedOut = timedOut;
    return result;
}

ZLTHTPURLResolver::Result ZLTHTPURLResolver::notFound()
{
    return resultFor(404, thBytes(ZLTHTPRequest::kNotFoundBody), false);
}

void ZLTHTPURLResolver::resolve(const std::string& url, Callback callback)
{
    m_events.methodCall("startLoading");
    auto shown = CLCLogBudget::cut(url, kUrlTextLimit);
    m_events.debug("startLoading", "request url: {}", shown);
    auto& center = m_server.app().notificationCenter();
    auto uri = ZLTHURI::parseString(url, &center);
    if (!uri || uri->scheme() != "thtp") {
        m_events.error("startLoading", "not a thtp url: {}", shown);
        callback(notFound());
        return;
    }
    // Checked before anything is looked up, so a malformed host makes no
    // identity and no traffic.
    if (!ZLTHURI::isDeviceHashname(uri->host())) {
        m_events.error("startLoading", "failed to create valid identity");
        callback(notFound());
        return;
    }
    if (uri->hasUnsafePath()) {
        m_events.error("startLoading", "unsafe path in thtp url: {}", shown);
        callback(notFound());
        return;
    }
    auto& node = m_server.app().node();
    const auto& local = node.localIdentity();
    // False as well when there is no local identity yet; the URL is then treated as another
    // device's.
    bool own = local && local->hashname() == uri->host();
    if (ZLPreviewImageStore::isPreviewPath(uri->path())) {
        auto number = ZLPreviewImageStore::numberFromPath(uri->path());
        // The store is consulted only for our own device, a parsable number and a store that has
        // been set; failing any of these gives the 404 below.
        auto image = own && number && m_previewImages ? m_previewImages->image(*number) : std::nullopt;
        callback(image ? resultFor(200, std::move(*image), false) : notFound());
        return;
    }
    // Exactly the profile picture: an attachment that happens to be called
    // thumbnail.png is fetched like any other.
    if (uri->path() == kThumbnailPath) {
        std::optional<THBytes> stored;
        if (own) {
            stored = m_server.profileSource().thumbnail();
        } else {
            stored = m_thumbnails.storedThumbnail(uri->host());
        }
        // A missing or empty picture is not an answer: the code falls through and requests the
        // path like any other.
        if (stored && !stored->empty()) {
            m_events.debug("startLoading", "returning previously resolved thumbnail for request");
            callback(resultFor(200, std::move(*stored), false));
            return;
        }
    }
    auto identity = own ? local : node.identities().identityFromHashname(uri->host());
    if (!identity) {
        m_events.error("startLoading", "failed to create valid identity");
        callback(notFound());
        return;
    }
    auto request = ZLTHTPRequest::requestToIdentity(m_server, identity);
    request->setDelegate(m_anchor);
    ZLTHTPRequest* key = request.get();
    // Registered before the request is started, because an answer is matched through this map and
    // one without an entry is dropped.
    m_loads[key] = Load { request, std::move(callback) };
    request->requestWithPath(uri->path());
}

void ZLTHTPURLResolver::requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet)
{
    m_events.methodCall("requestReceivedPacket");
    auto found = m_loads.find(&request);
    if (found == m_loads.end()) {
        return;
    }
    // The callback is taken out and the load erased before it is called, so it can start another
    // load, and a second answer for the same request finds nothing.
    auto callback = std::move(found->second.callback);
    m_loads.erase(found);
    const auto& json = packet.json();
    // Stays 0 when the status is missing, not an integer or outside 0 to 999: 404 is passed on,
    // while 1000 or "404" as a text becomes 0.
    int status = 0;
    if (auto value = json.find("status"); value != json.end() && value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number >= 0 && number <= 999) {
            status = static_cast<int>(number);
        }
    }
    callback(resultFor(status, packet.body(), packet.timedOut()));
}
