#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// One GET of a web resource for a link preview. The real fetcher (platform)
// runs requests off the loop and enforces the network rules (public
// addresses only, each hop checked, limited redirects, time and size);
// tests use a fake.
struct ZLHTTPFetchRequest
{
    std::string url;
    // Asks for JSON (oEmbed endpoints): "Accept" and "Content-Type" are
    // "application/json".
    bool acceptJSON = false;
    // Bytes kept of the body; what follows is not read.
    std::size_t maxBodyBytes = 1024 * 1024;
};

struct ZLHTTPFetchResult
{
    // False when no response was had; `error` says why (refused address,
    // too many redirects, time limit, connection failure, cancelled...).
    bool ok = false;
    std::string error;
    int status = 0;
    // The URL the body came from, after redirects.
    std::string finalURL;
    std::string contentType;
    std::string body;
    // The body was longer than maxBodyBytes; `body` holds its beginning.
    bool truncated = false;
};

class ZLHTTPFetcher
{
public:
    using Token = std::uint64_t;
    using Callback = std::function<void(ZLHTTPFetchResult result)>;

    virtual ~ZLHTTPFetcher() = default;

    // Starts a fetch; `callback` runs once on the loop, never from inside
    // this call, unless the fetch is cancelled first.
    virtual Token fetch(ZLHTTPFetchRequest request, Callback callback) = 0;
    // The callback of `token` is not called any more; unknown and finished
    // tokens are ignored.
    virtual void cancel(Token token) = 0;
};
