/*
 * Parses message HTML with Gumbo and walks the resulting tree in one of two ways, building either
 * a JSON tree of allowed elements or plain text. Both walks sort elements with the same treatment
 * rule, so content dropped from one is dropped from the other. Link and picture addresses go
 * through the link filter and style attributes through the style filter before they reach the
 * JSON. Two depth limits apply: one on the nesting of the output, one on the recursion over the
 * parsed tree. The parse has to stay alive during a walk, since the walks read strings that belong
 * to it.
 */
#include "ZLMessageHTMLSanitizer.h"

#include "ZLMessageStyleFilter.h"

#include <gumbo.h>
#include <memory>
#include <vector>

namespace {

// Gumbo's recursion is the limit here: trees deeper than this are read for
// their text only, without recursion.
constexpr int kMaxWalkDepth = 256;

// What becomes of an element: Keep puts it in the output, Unwrap puts its children in its place,
// and Drop removes it with everything below it.
enum class Treatment
{
    Keep,
    Unwrap,
    Drop,
};

// A tag added here also passes its style attribute through the style filter, but other attributes
// need their own handling in keptElement. Tags in neither this list nor the dropped one are
// unwrapped.
bool isKeptTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_SPAN:
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
    case GUMBO_TAG_U:
    case GUMBO_TAG_S:
    case GUMBO_TAG_SUB:
    case GUMBO_TAG_SUP:
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_A:
    case GUMBO_TAG_IMG:
        return true;
    default:
        return false;
    }
}

// Content that is code, a document of its own, a form control's value or
// foreign markup: nothing of it is message text.
bool isDroppedTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_FRAME:
    case GUMBO_TAG_FRAMESET:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_APPLET:
    case GUMBO_TAG_PARAM:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_MATH:
    case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_META:
    case GUMBO_TAG_LINK:
    case GUMBO_TAG_BASE:
    case GUMBO_TAG_BASEFONT:
    case GUMBO_TAG_BGSOUND:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_SELECT:
    case GUMBO_TAG_OPTION:
    case GUMBO_TAG_OPTGROUP:
    case GUMBO_TAG_DATALIST:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_KEYGEN:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_PLAINTEXT:
    case GUMBO_TAG_CANVAS:
    case GUMBO_TAG_AUDIO:
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_SOURCE:
    case GUMBO_TAG_TRACK:
    case GUMBO_TAG_MAP:
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_IMAGE:
        return true;
    default:
        return false;
    }
}

// Used for plain text only: these tags start and end on a line of their own. Some of them, such as
// headings and table rows, are not kept in the JSON tree but still break lines here.
bool isBlockTag(GumboTag tag)
{
    switch (tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_UL:
    case GUMBO_TAG_OL:
    case GUMBO_TAG_TR:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
        return true;
    default:
        return false;
    }
}

// The returned string belongs to the parse and must be copied to outlive it. Null means the
// attribute is absent, which differs from an empty value.
const char* attribute(const GumboElement& element, const char* name)
{
    const GumboAttribute* found = gumbo_get_attribute(&element.attributes, name);
    return found ? found->value : nullptr;
}

// The parse of one fragment, freed with it.
class Parse
{
public:
    // The input is copied because Gumbo's output keeps pointers into the buffer it parsed. The cut
    // at kMaxInputBytes may fall inside a tag or a character; the parser accepts such input and
    // closes what is open.
    explicit Parse(std::string_view html)
        : m_text(html.substr(0, ZLMessageHTMLSanitizer::kMaxInputBytes))
    {
        m_options = kGumboDefaultOptions;
        // Parse errors are not looked at, so none are collected.
        m_options.max_errors = 0;
        m_options.fragment_context = GUMBO_TAG_DIV;
        m_options.fragment_namespace = GUMBO_NAMESPACE_HTML;
        m_output = gumbo_parse_with_options(&m_options, m_text.data(), m_text.size());
    }
    ~Parse()
    {
        // The options are kept as a member because Gumbo frees the tree with the deallocator they
        // name.
        if (m_output) {
            gumbo_destroy_output(&m_options, m_output);
        }
    }
    // A copy would free the same output twice.
    Parse(const Parse&) = delete;
    Parse& operator=(const Parse&) = delete;

    // The fragment's nodes: the children of the root element.
    const GumboVector* nodes() const
    {
        if (!m_output || !m_output->root || m_output->root->type != GUMBO_NODE_ELEMENT) {
            return nullptr;
        }
        return &m_output->root->v.element.children;
    }

private:
    std::string m_text;
    GumboOptions m_options;
    GumboOutput* m_output = nullptr;
};

// Reads the element part of the node's union, so callers check isElement first. The namespace test
// comes before the tag lists: an "a" inside an SVG carries a kept tag but is still dropped.
Treatment treatmentOf(const GumboNode& node)
{
    const GumboElement& element = node.v.element;
    // Foreign content (SVG, MathML) never becomes HTML here, whatever its
    // tag name says.
    if (element.tag_namespace != GUMBO_NAMESPACE_HTML || isDroppedTag(element.tag)) {
        return Treatment::Drop;
    }
    return isKeptTag(element.tag) ? Treatment::Keep : Treatment::Unwrap;
}

const GumboVector& childrenOf(const GumboNode& node)
{
    // A template's content is a separate fragment; templates are dropped
    // before this is asked, but the node type is checked all the same.
    return node.v.element.children;
}

bool isElement(const GumboNode& node)
{
    // Gumbo stores template nodes in the same element member, so both types may be read through
    // v.element.
    return node.type == GUMBO_NODE_ELEMENT || node.type == GUMBO_NODE_TEMPLATE;
}

bool isText(const GumboNode& node)
{
    // Gumbo gives whitespace-only text its own node type. Without it, "<b>a</b> <b>b</b>" would
    // come out as "ab".
    return node.type == GUMBO_NODE_TEXT || node.type == GUMBO_NODE_WHITESPACE;
}

// The text below `root` without recursion, skipping dropped content; for
// trees deeper than the walk goes.
void appendFlatText(const GumboNode& root, std::string& out)
{
    std::vector<const GumboNode*> stack { &root };
    while (!stack.empty()) {
        const GumboNode* node = stack.back();
        stack.pop_back();
        if (isText(*node)) {
            out += node->v.text.text;
            continue;
        }
        if (!isElement(*node) || treatmentOf(*node) == Treatment::Drop) {
            continue;
        }
        const GumboVector& children = childrenOf(*node);
        // Children are pushed last to first so that the first is popped first: for 1, 2, 3 the
        // stack holds 3, 2, 1 and the text keeps document order.
        for (unsigned i = children.length; i > 0; --i) {
            stack.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
    }
}

// Builds the JSON tree by recursion. Each call appends to the array it is given, so an unwrapped
// element simply passes on its parent's array, while a kept one passes its own "c".
class TreeBuilder
{
public:
    explicit TreeBuilder(const ZLMessageLinkFilter& links)
        : m_links(links)
    {
    }

    // keptDepth counts the elements kept around these nodes and bounds the output; walkDepth
    // counts all levels entered, unwrapped ones included, and bounds the recursion. Ten unwrapped
    // tags around a paragraph raise walkDepth by ten and leave keptDepth alone.
    void children(const GumboVector& nodes, nlohmann::json& out, int keptDepth, int walkDepth)
    {
        for (unsigned i = 0; i < nodes.length; ++i) {
            node(*static_cast<const GumboNode*>(nodes.data[i]), out, keptDepth, walkDepth);
        }
    }

private:
    static void text(std::string_view value, nlohmann::json& out)
    {
        if (value.empty()) {
            return;
        }
        // Neighbouring texts (an unwrapped element's, say) become one node.
        if (!out.empty() && out.back().contains("text")) {
            // Element objects have the keys t, a, s and c, so "text" marks a text node. The
            // reference lets the string grow in place.
            out.back()["text"].get_ref<std::string&>() += value;
            return;
        }
        out.push_back({ { "text", std::string(value) } });
    }

    void node(const GumboNode& node, nlohmann::json& out, int keptDepth, int walkDepth)
    {
        if (isText(node)) {
            text(node.v.text.text, out);
            return;
        }
        if (!isElement(node)) {
            // Comments, CDATA, the document: nothing of them is shown.
            return;
        }
        auto treatment = treatmentOf(node);
        if (treatment == Treatment::Drop) {
            return;
        }
        // The drop test comes first, so a script at this depth does not turn into text. From level
        // 256 on, the element and its descendants are reduced to one text.
        if (walkDepth >= kMaxWalkDepth) {
            std::string flat;
            appendFlatText(node, flat);
            text(flat, out);
            return;
        }
        // Stays null when the tag is not kept, when 48 kept elements already surround it, or when
        // keptElement refuses it. All three cases end in the unwrapping below.
        nlohmann::json element;
        if (treatment == Treatment::Keep && keptDepth < ZLMessageHTMLSanitizer::kMaxDepth) {
            element = keptElement(node.v.element);
        }
        if (element.is_null()) {
            children(childrenOf(node), out, keptDepth, walkDepth + 1);
            return;
        }
        // The children are written into the element's own array before the element is moved into
        // the parent's; after the move, element no longer holds that array.
        children(childrenOf(node), element["c"], keptDepth + 1, walkDepth + 1);
        out.push_back(std::move(element));
    }

    // The element with its allowed attributes, or null when it may not stay
    // as itself (a link without an allowed target is unwrapped, a picture
    // that is not an attachment of this message dropped with it).
    nlohmann::json keptElement(const GumboElement& element)
    {
        nlohmann::json attributes = nlohmann::json::object();
        if (element.tag == GUMBO_TAG_A) {
            const char* href = attribute(element, "href");
            // The link filter's result is stored, not the original text, because it may have been
            // cleaned or rewritten.
            auto target = href ? m_links.linkTarget(href) : std::nullopt;
            if (!target) {
                return nullptr;
            }
            attributes["href"] = *target;
        } else if (element.tag == GUMBO_TAG_IMG) {
            const char* src = attribute(element, "src");
            const char* cls = attribute(element, "class");
            auto source = src ? m_links.attachmentSource(src) : std::nullopt;
            // The class must be exactly "attachment"; "attachment large" is refused. The null test
            // has to precede the string_view, which cannot be built from a null pointer.
            if (!source || !cls || std::string_view(cls) != "attachment") {
                return nullptr;
            }
            attributes["src"] = *source;
            attributes["class"] = "attachment";
            if (const char* alt = attribute(element, "alt")) {
                attributes["alt"] = std::string(alt);
            }
        }
        nlohmann::json style = nlohmann::json::object();
        if (const char* css = attribute(element, "style")) {
            style = ZLMessageStyleFilter::filter(css);
        }
        // Pairs that begin with a string make nlohmann build an object here. The tag name comes
        // from Gumbo's own table, not from the message text.
        return { { "t", gumbo_normalized_tagname(element.tag) }, { "a", std::move(attributes) },
            { "s", std::move(style) }, { "c", nlohmann::json::array() } };
    }

    const ZLMessageLinkFilter& m_links;
};

// Gathers the visible text in one string, adding line breaks around blocks. One builder serves one
// message, as take() moves the string out.
class TextBuilder
{
public:
    void children(const GumboVector& nodes, int walkDepth)
    {
        for (unsigned i = 0; i < nodes.length; ++i) {
            node(*static_cast<const GumboNode*>(nodes.data[i]), walkDepth);
        }
    }

    std::string take()
    {
        while (!m_out.empty() && m_out.back() == '\n') {
            m_out.pop_back();
        }
        return std::move(m_out);
    }

private:
    // Ends the current line only if it has text, so adjoining blocks share one break:
    // "<p>a</p><p>b</p>" builds "a\n", then "a\nb\n", and take() trims it to "a\nb".
    void lineBreak()
    {
        if (!m_out.empty() && m_out.back() != '\n') {
            m_out.push_back('\n');
        }
    }

    void node(const GumboNode& node, int walkDepth)
    {
        if (isText(node)) {
            m_out += node.v.text.text;
            return;
        }
        if (!isElement(node) || treatmentOf(node) == Treatment::Drop) {
            return;
        }
        GumboTag tag = node.v.element.tag;
        if (tag == GUMBO_TAG_BR) {
            // Unlike a block's break this one is unconditional, so "a<br><br>b" keeps its blank
            // line.
            m_out.push_back('\n');
            return;
        }
        bool block = isBlockTag(tag);
        if (block) {
            lineBreak();
        }
        if (walkDepth >= kMaxWalkDepth) {
            // Below this depth the text is appended without line breaks, even for blocks and br
            // elements.
            appendFlatText(node, m_out);
        } else {
            children(childrenOf(node), walkDepth + 1);
        }
        if (block) {
            lineBreak();
        }
    }

    std::string m_out;
};

} // namespace

// Empty input, or a parse without a root element, gives an empty array rather than null, so
// callers can always iterate.
nlohmann::json ZLMessageHTMLSanitizer::sanitize(std::string_view html) const
{
    nlohmann::json out = nlohmann::json::array();
    Parse parse(html);
    if (const GumboVector* nodes = parse.nodes()) {
        TreeBuilder(m_links).children(*nodes, out, 0, 0);
    }
    return out;
}

std::string ZLMessageHTMLSanitizer::plainText(std::string_view html) const
{
    Parse parse(html);
    TextBuilder builder;
    if (const GumboVector* nodes = parse.nodes()) {
        builder.children(*nodes, 0);
    }
    return builder.take();
}
