/*
 * Converts thtp URLs between the two-label host used by the page and the single hashname used by
 * the core. Both directions go through split(), which checks the scheme and normalises the host,
 * and differ only in how they write the host back. rewriteTree() and rewriteMetadata() apply
 * forPage() to copies of message trees and link metadata, leaving their input unchanged.
 */
#include "ZLTHTPPageURL.h"

#include "ZLMessageLinkFilter.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::string_view kScheme = "thtp://";

bool hasThtpScheme(std::string_view url)
{
    // This check must come first, because std::equal reads as many characters from url as kScheme
    // has.
    if (url.size() < kScheme.size()) {
        return false;
    }
    return std::equal(kScheme.begin(), kScheme.end(), url.begin(),
        [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The device hashname and the rest ("/path?query", possibly empty) of a thtp
// URL with a host in either form.
std::optional<std::pair<std::string, std::string_view>> split(std::string_view url)
{
    if (!hasThtpScheme(url)) {
        return std::nullopt;
    }
    auto rest = url.substr(kScheme.size());
    auto end = rest.find_first_of("/?#");
    auto host = rest.substr(0, end);
    auto hashname = ZLMessageLinkFilter::thtpHostHashname(host);
    if (!hashname) {
        return std::nullopt;
    }
    auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return std::make_pair(*hashname, tail);
}

// Walks a tree iteratively: the sanitiser bounds its depth, but nothing here
// should rely on that.
void rewriteAttributes(nlohmann::json& element)
{
    auto attributes = element.find("a");
    if (attributes == element.end() || !attributes->is_object()) {
        return;
    }
    for (const char* name : { "href", "src" }) {
        auto value = attributes->find(name);
        // A URL with any other scheme is left as it is; only thtp URLs are rewritten or removed.
        if (value == attributes->end() || !value->is_string() || !hasThtpScheme(value->get_ref<const std::string&>())) {
            continue;
        }
        auto page = ZLTHTPPageURL::forPage(value->get_ref<const std::string&>());
        if (page) {
            *value = *page;
        } else {
            // Erasing invalidates this iterator, which is why each name is looked up afresh.
            attributes->erase(value);
        }
    }
}

} // namespace

// Accepts its own output as well, so a URL already in the page's form can be passed again.
std::optional<std::string> ZLTHTPPageURL::forPage(std::string_view url)
{
    auto parts = split(url);
    if (!parts) {
        return std::nullopt;
    }
    return std::string(kScheme) + ZLMessageLinkFilter::twoLabelHost(parts->first) + std::string(parts->second);
}

std::optional<std::string> ZLTHTPPageURL::forCore(std::string_view url)
{
    auto parts = split(url);
    if (!parts) {
        return std::nullopt;
    }
    return std::string(kScheme) + parts->first + std::string(parts->second);
}

nlohmann::json ZLTHTPPageURL::rewriteTree(const nlohmann::json& tree)
{
    nlohmann::json out = tree;
    // Pending nodes are pointers into `out`. They stay valid because only attribute objects are
    // changed during the walk, never the arrays or objects that hold the children. Nodes that are
    // neither arrays nor objects, such as plain texts, are passed over.
    std::vector<nlohmann::json*> pending { &out };
    while (!pending.empty()) {
        auto* node = pending.back();
        pending.pop_back();
        if (node->is_array()) {
            for (auto& child : *node) {
                pending.push_back(&child);
            }
        } else if (node->is_object()) {
            rewriteAttributes(*node);
            auto children = node->find("c");
            if (children != node->end()) {
                pending.push_back(&*children);
            }
        }
    }
    return out;
}

nlohmann::json ZLTHTPPageURL::rewriteMetadata(const nlohmann::json& metadata)
{
    if (!metadata.is_object()) {
        return nlohmann::json::object();
    }
    nlohmann::json out = metadata;
    for (const char* key : { "thumbnail_url", "image" }) {
        auto value = out.find(key);
        if (value == out.end()) {
            continue;
        }
        std::optional<std::string> page;
        if (value->is_string()) {
            page = forPage(value->get_ref<const std::string&>());
        }
        // Unlike in rewriteTree(), a picture that is not a string or not a thtp URL is removed as
        // well.
        if (page) {
            *value = *page;
        } else {
            out.erase(value);
        }
    }
    return out;
}
