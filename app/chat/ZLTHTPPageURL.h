#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// thtp URLs as the page sees them. A device hashname is 64 hex digits, which
// is longer than the browser engine allows a host label to be, so the page
// only ever gets "thtp://<first 32>.<last 32>/path" and the scheme handler
// joins the labels again before the core resolves the URL.
class ZLTHTPPageURL
{
public:
    // "thtp://<64 hex>/path" or the two-label form → the two-label form
    // (scheme and host lower-cased); anything else → nothing.
    static std::optional<std::string> forPage(std::string_view url);
    // The page's "thtp://<32>.<32>/path" → "thtp://<64 hex>/path" for the
    // core; a 64-digit host is also taken. Anything else → nothing.
    static std::optional<std::string> forCore(std::string_view url);

    // A sanitised message tree with the thtp URLs of its "href" and "src"
    // attributes in the page's form; a thtp URL that has no such form is
    // dropped with its attribute.
    static nlohmann::json rewriteTree(const nlohmann::json& tree);
    // Link metadata with its picture URLs in the page's form; pictures that
    // are not thtp URLs are dropped (the page loads nothing else).
    static nlohmann::json rewriteMetadata(const nlohmann::json& metadata);
};
