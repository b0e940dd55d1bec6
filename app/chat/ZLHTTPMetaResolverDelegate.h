#pragma once

#include <string>

class ZLHTTPMetaResolver;

// Told once how a lookup ended: with the metadata as JSON text, or with the
// reason it gave none. The delegate may destroy the resolver from either
// call.
class ZLHTTPMetaResolverDelegate
{
public:
    virtual ~ZLHTTPMetaResolverDelegate() = default;
    virtual void metaDataResolved(ZLHTTPMetaResolver& resolver, const std::string& json) = 0;
    virtual void metaDataFailed(ZLHTTPMetaResolver& resolver, const std::string& reason) = 0;
};
