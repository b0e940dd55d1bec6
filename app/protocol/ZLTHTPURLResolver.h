#pragma once

#include "ZLTHTPRequestDelegate.h"
#include "events/ZLEventSource.h"
#include "runtime/THBytes.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class ZLTHTPRequest;
class ZLPreviewImageStore;
class ZLTHTPServer;
class ZLThumbnailLookup;

// Loads "thtp://<device hashname>/<path>" URLs for the chat view: a THTP GET
// of the path to that device, or, for "/profile/thumbnail.png", the picture
// already stored for it. Malformed hosts and unsafe paths are answered 404
// without any traffic and without creating an identity.
//
// Every load is answered exactly once through its callback: at once for
// what is known locally, on the loop when the device answers, or as a 404
// marked timedOut when it stays silent for the request's time-out.
// Destroying the resolver drops the loads still running (their callbacks are
// never called).
class ZLTHTPURLResolver : public ZLTHTPRequestDelegate
{
public:
    static constexpr const char* kThumbnailPath = "/profile/thumbnail.png";

    struct Result
    {
        int status = 0;
        std::string contentType;
        THBytes body;
        bool timedOut = false;
    };
    using Callback = std::function<void(const Result& result)>;

    ZLTHTPURLResolver(ZLTHTPServer& server, ZLThumbnailLookup& thumbnails);
    ~ZLTHTPURLResolver() override;

    ZLTHTPURLResolver(const ZLTHTPURLResolver&) = delete;
    ZLTHTPURLResolver& operator=(const ZLTHTPURLResolver&) = delete;

    void resolve(const std::string& url, Callback callback);

    // Link preview pictures, answered for "thtp://<own device>/preview/<n>"
    // from here; "/preview/..." of any other device is answered 404 without
    // asking it (no device serves another's previews). Not owned; null: 404.
    void setPreviewImages(const ZLPreviewImageStore* images) { m_previewImages = images; }

    // Loads waiting for their device.
    std::size_t pendingCount() const { return m_loads.size(); }

    // ZLTHTPRequestDelegate (held weakly by each load's request).
    void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) override;

private:
    struct Load
    {
        std::shared_ptr<ZLTHTPRequest> request;
        Callback callback;
    };

    void fetch(const std::string& hashname, const std::string& path, Callback callback);
    static Result notFound();
    static Result resultFor(int status, THBytes body, bool timedOut);

    ZLTHTPServer& m_server;
    ZLThumbnailLookup& m_thumbnails;
    const ZLPreviewImageStore* m_previewImages = nullptr;
    ZLEventSource m_events;
    std::map<ZLTHTPRequest*, Load> m_loads;
    // What the loads' requests refer to: this resolver, without owning it.
    std::shared_ptr<ZLTHTPRequestDelegate> m_anchor;
};
