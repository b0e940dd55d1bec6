/*
 * Extracts OpenGraph properties from HTML into a map. read() cuts the page to its limit, lets
 * libxml2 build a tree, selects the meta elements with XPath, and cleans each key and value
 * through ZLPreviewText. A failure at any library step yields an empty map, so callers cannot tell
 * it from a page without tags.
 */
#include "ZLOpenGraphReader.h"

#include "ZLPreviewText.h"

#include <libxml/HTMLparser.h>
#include <libxml/xpath.h>
#include <memory>
#include <optional>

namespace {

struct DocumentDeleter
{
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextDeleter
{
    void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
};
struct ObjectDeleter
{
    void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

// xmlGetProp() returns an allocated copy that the caller must release with xmlFree(), so the value
// is copied into a std::string first. A missing attribute gives nothing, while an empty one gives
// an empty string.
std::optional<std::string> property(xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value) {
        return std::nullopt;
    }
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

} // namespace

std::map<std::string, std::string> ZLOpenGraphReader::read(std::string_view html)
{
    std::map<std::string, std::string> tags;
    html = html.substr(0, kMaxPageBytes);
    if (html.empty()) {
        return tags;
    }
    xmlInitParser();
    // No network, no entity loading, no error output; broken pages are
    // recovered as far as they go.
    int options
        = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_COMPACT;
    // The tree, the context and the result are destroyed in reverse order of declaration. The
    // result's node set points into the tree, so doc must stay declared first.
    std::unique_ptr<xmlDoc, DocumentDeleter> doc(
        htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options));
    if (!doc) {
        return tags;
    }
    std::unique_ptr<xmlXPathContext, ContextDeleter> context(xmlXPathNewContext(doc.get()));
    if (!context) {
        return tags;
    }
    std::unique_ptr<xmlXPathObject, ObjectDeleter> found(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("/html/head/meta"), context.get()));
    if (!found || !found->nodesetval) {
        return tags;
    }
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
        xmlNode* node = found->nodesetval->nodeTab[i];
        if (!node || node->type != XML_ELEMENT_NODE) {
            continue;
        }
        auto name = property(node, "property");
        // The prefix is matched case-sensitively, and a bare "og:" is skipped because it would
        // leave an empty key. "og:title" is stored under "title".
        if (!name || name->compare(0, 3, "og:") != 0 || name->size() == 3) {
            continue;
        }
        auto value = property(node, "content");
        // Only a missing "content" leads to the fallback; an empty one counts as the value.
        if (!value) {
            value = property(node, "expr:content");
        }
        if (!value) {
            continue;
        }
        tags[ZLPreviewText::clean(name->substr(3), kMaxValueBytes)] = ZLPreviewText::clean(*value, kMaxValueBytes);
    }
    return tags;
}
