/*
 * Walks a JSON message tree from the top and stops at the first node that breaks the rules,
 * leaving the reason in a string the caller supplies. Tags, attributes and style names are matched
 * against fixed lists, while URLs and style values go through their own text checks. The walk
 * recurses into an element's children only after the element itself has passed. A separate helper
 * joins the tree's text so that tests can compare content.
 */
#pragma once

// An independent reading of what a sanitised message tree may hold, for
// tests and the fuzz target: it knows nothing of how the tree was made, only
// what the page may be handed.

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace ZLSafeTreeCheck {

inline std::string lowered(std::string text)
{
    // Taking unsigned char keeps bytes above 0x7f from reaching tolower as negative values, which
    // would be undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

inline bool startsWith(const std::string& text, const std::string& prefix)
{
    // A text shorter than the prefix compares unequal, so no length check is needed first.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// `attachmentPrefix`: "thtp://<32>.<32>/chat/<chat>/attachments/" of the
// message's chat and sender.
inline bool isSafeURL(const std::string& url, const std::string& attachmentPrefix, bool linkAllowed)
{
    // Runs before any prefix is looked at, so a space, tab or line break refuses attachments and
    // links alike.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    // Only the URL is lowered; `attachmentPrefix` must already be lower case or no attachment will
    // match.
    auto low = lowered(url);
    // What follows the prefix must be a single non-empty name: "x.png" passes, but nothing at all,
    // "a/b" and "x.png?y" do not. A refused attachment falls through to the link test, where its
    // thtp scheme is not listed either.
    if (startsWith(low, attachmentPrefix) && low.size() > attachmentPrefix.size()
        && low.find('/', attachmentPrefix.size()) == std::string::npos && low.find('?') == std::string::npos) {
        return true;
    }
    return linkAllowed && (startsWith(low, "http://") || startsWith(low, "https://") || startsWith(low, "mailto:"));
}

inline bool isSafeStyleValue(const nlohmann::json& value)
{
    // Must come before get<std::string>(), which throws on any other JSON type.
    if (!value.is_string()) {
        return false;
    }
    auto low = lowered(value.get<std::string>());
    for (const char* bad : { "@", "\\", "/", ";", ":", "{", "}", "<", ">", "!" }) {
        if (low.find(bad) != std::string::npos) {
            return false;
        }
    }
    // Colour functions only.
    for (auto open = low.find('('); open != std::string::npos; open = low.find('(', open + 1)) {
        // Searches backwards from the character before the parenthesis to find where the function
        // name begins. In "1px rgb(0,0,0)" the parenthesis is at 7 and the space at 3, so the name
        // is the three characters from 4, "rgb".
        auto start = low.find_last_of(" ,(", open == 0 ? 0 : open - 1);
        auto name = low.substr(
            start == std::string::npos ? 0 : start + 1, open - (start == std::string::npos ? 0 : start + 1));
        if (name != "rgb" && name != "rgba" && name != "hsl" && name != "hsla") {
            return false;
        }
    }
    return true;
}

inline bool isSafeStyleProperty(const std::string& name)
{
    // Matched exactly, without lowering, so "Color" is refused.
    static const std::set<std::string> allowed { "font-family", "font-size", "font-weight", "font-style", "color",
        "background-color", "text-decoration", "text-align", "margin", "margin-top", "margin-right", "margin-bottom",
        "margin-left", "padding", "padding-top", "padding-right", "padding-bottom", "padding-left" };
    return allowed.count(name) != 0;
}

// Whether `nodes` is an array of well-formed allowlisted nodes, nested no
// deeper than `maxDepth` elements; `why` says what broke it.
inline bool isSafeTree(
    const nlohmann::json& nodes, const std::string& attachmentPrefix, int maxDepth, std::string& why, int depth = 0)
{
    static const std::set<std::string> tags { "p", "div", "br", "span", "b", "strong", "i", "em", "u", "s", "sub",
        "sup", "code", "pre", "blockquote", "ul", "ol", "li", "a", "img" };
    if (!nodes.is_array()) {
        why = "children are not an array";
        return false;
    }
    for (const auto& node : nodes) {
        if (!node.is_object()) {
            why = "a node is not an object";
            return false;
        }
        // The key "text" alone decides that this is a text node, so an element that also carries
        // "text" fails on its size.
        if (node.contains("text")) {
            if (node.size() != 1 || !node["text"].is_string()) {
                why = "a text node has more than its text";
                return false;
            }
            continue;
        }
        // Four members plus these four keys means there are no others. It also makes the lookups
        // below valid, as operator[] on a const object requires the key to exist.
        if (node.size() != 4 || !node.contains("t") || !node.contains("a") || !node.contains("s")
            || !node.contains("c")) {
            why = "an element lacks t, a, s or c, or has more: " + node.dump();
            return false;
        }
        if (!node["t"].is_string() || tags.count(node["t"].get<std::string>()) == 0) {
            why = "tag not allowed: " + node["t"].dump();
            return false;
        }
        // `depth` counts the enclosing elements. With maxDepth 2, an element inside two others has
        // depth 2 and fails, while text there is still accepted. Testing before the recursive call
        // also bounds the recursion.
        if (depth + 1 > maxDepth) {
            why = "too deep";
            return false;
        }
        auto tag = node["t"].get<std::string>();
        const auto& attributes = node["a"];
        if (!attributes.is_object()) {
            why = "attributes are not an object";
            return false;
        }
        for (const auto& [name, value] : attributes.items()) {
            if (!value.is_string()) {
                why = "attribute value is not a text";
                return false;
            }
            auto text = value.get<std::string>();
            // Tags other than "a" and "img" may carry no attributes. A picture's source must be an
            // attachment, since links are switched off for it; "alt" may hold any string.
            bool ok = (tag == "a" && name == "href" && isSafeURL(text, attachmentPrefix, true))
                || (tag == "img" && name == "src" && isSafeURL(text, attachmentPrefix, false))
                || (tag == "img" && name == "class" && text == "attachment") || (tag == "img" && name == "alt");
            if (!ok) {
                why = "attribute not allowed: " + tag + " " + name + "=" + text;
                return false;
            }
        }
        if (tag == "a" && !attributes.contains("href")) {
            why = "a link without a target";
            return false;
        }
        // The loop above has already checked the values, so only presence is left to test; "alt"
        // stays optional.
        if (tag == "img" && (!attributes.contains("src") || !attributes.contains("class"))) {
            why = "a picture that is not an attachment";
            return false;
        }
        if (!node["s"].is_object()) {
            why = "styles are not an object";
            return false;
        }
        for (const auto& [name, value] : node["s"].items()) {
            if (!isSafeStyleProperty(name) || !isSafeStyleValue(value)) {
                why = "style not allowed: " + name + ": " + value.dump();
                return false;
            }
        }
        // The inner call has already filled `why`, so it is passed up unchanged.
        if (!isSafeTree(node["c"], attachmentPrefix, maxDepth, why, depth + 1)) {
            return false;
        }
    }
    return true;
}

// All the text of a tree, in order.
inline std::string treeText(const nlohmann::json& nodes)
{
    std::string out;
    for (const auto& node : nodes) {
        if (node.contains("text")) {
            out += node["text"].get<std::string>();
        } else if (node.contains("c")) {
            // Nothing is put between nodes: "a", a br element and "b" give "ab". Run this on a
            // tree that passed isSafeTree, because a "text" that is not a string makes get throw.
            out += treeText(node["c"]);
        }
    }
    return out;
}

} // namespace ZLSafeTreeCheck
