#pragma once

#include "ZLMessageLinkFilter.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Turns message HTML from a peer into something that cannot act: the HTML
// is parsed as the browser would parse it (an HTML5 parser, as a fragment
// inside a div), and only an allowlist of elements, attributes and styles is
// kept, as a JSON tree the page builds with DOM calls (never as markup):
//
//   element  {"t":"p","a":{"href":...},"s":{"color":...},"c":[...]}
//   text     {"text":"..."}
//
// "a" (attributes) and "s" (style properties) are objects, "c" an array;
// all three are always present. Elements outside the allowlist are unwrapped
// (their text stays); those whose content is code, a document of its own or
// foreign markup (script, style, template, noscript, iframe, object, svg,
// math, head elements, form controls) go with their content. Links keep
// only http, https, mailto and this message's attachments; pictures only
// this message's attachments.
//
// The same reading gives the plain text notifications show.
class ZLMessageHTMLSanitizer
{
public:
    // Longer HTML is cut before parsing: no message body of ours is larger.
    static constexpr std::size_t kMaxInputBytes = 256 * 1024;
    // Elements nested deeper than this are unwrapped (their text stays), so
    // every reader of the tree, the page included, walks a bounded depth.
    static constexpr int kMaxDepth = 48;

    explicit ZLMessageHTMLSanitizer(ZLMessageLinkFilter::Origin origin)
        : m_links(std::move(origin))
    {
    }

    // The top-level nodes (a JSON array).
    nlohmann::json sanitize(std::string_view html) const;
    // The text a reader sees, with line breaks for breaks and blocks.
    std::string plainText(std::string_view html) const;

private:
    ZLMessageLinkFilter m_links;
};
