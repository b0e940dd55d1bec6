/*
 * Reduces a style attribute to a JSON object of allowed properties and values. The text is split
 * at semicolons, each piece at its first colon, and a declaration stays only if both its property
 * and its value pass. There is no full CSS parser: values are checked character by character
 * against a narrow set, so valid but unusual CSS is lost rather than interpreted.
 */
#include "ZLMessageStyleFilter.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr std::size_t kMaxValueBytes = 200;
// Counts the declarations read, including empty and refused ones, not those kept.
constexpr std::size_t kMaxDeclarations = 32;

constexpr std::array<std::string_view, 8> kProperties { "font-family", "font-size", "font-weight", "font-style",
    "color", "background-color", "text-decoration", "text-align" };
constexpr std::array<std::string_view, 5> kBoxSides { "", "-top", "-right", "-bottom", "-left" };
// Colour functions only: every other function (url, expression, image-set,
// var, attr, ...) is refused.
constexpr std::array<std::string_view, 4> kFunctions { "rgb", "rgba", "hsl", "hsla" };

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

// The comparison is case-sensitive; filter() lower-cases the name before asking.
bool ZLMessageStyleFilter::isAllowedProperty(std::string_view property)
{
    if (std::find(kProperties.begin(), kProperties.end(), property) != kProperties.end()) {
        return true;
    }
    for (std::string_view box : { std::string_view("margin"), std::string_view("padding") }) {
        if (property.substr(0, box.size()) != box) {
            continue;
        }
        // What follows the box name must be one of the listed sides: "margin-top" leaves "-top"
        // and passes, "margin-inline" leaves "-inline" and fails.
        auto side = property.substr(box.size());
        if (std::find(kBoxSides.begin(), kBoxSides.end(), side) != kBoxSides.end()) {
            return true;
        }
    }
    return false;
}

bool ZLMessageStyleFilter::isAllowedValue(std::string_view value)
{
    if (value.empty() || value.size() > kMaxValueBytes) {
        return false;
    }
    int depth = 0;
    // Start of the current word, moved past each character that is not part of one. In "rgb(1, 2,
    // 3)" the parenthesis at index 3 sees the word "rgb"; in "rgb (1, 2, 3)" the space has moved
    // the start to 4, the name is empty and the value is refused.
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        bool wordChar = std::isalnum(c) || c == '-' || c == '_';
        if (wordChar) {
            continue;
        }
        if (c == '(') {
            // Only a colour function, directly before the parenthesis, and
            // no nesting.
            auto name = lower(value.substr(wordStart, i - wordStart));
            if (depth > 0 || std::find(kFunctions.begin(), kFunctions.end(), name) == kFunctions.end()) {
                return false;
            }
            ++depth;
        } else if (c == ')') {
            if (depth == 0) {
                return false;
            }
            --depth;
        } else if (!(c == ' ' || c == '#' || c == '%' || c == '.' || c == ',' || c == '\'' || c == '"' || c == '+')) {
            // No backslash (escapes), slash (comments), colon, semicolon,
            // braces, "@", "!" or angle brackets; nothing outside ASCII.
            return false;
        }
        wordStart = i + 1;
    }
    // An unclosed function such as "rgb(1, 2" is refused.
    if (depth != 0) {
        return false;
    }
    // Quotes only as whole pairs (font names); a stray one could swallow the
    // rest of a style text in some reader.
    auto quotes = [&](char q) { return std::count(value.begin(), value.end(), q) % 2 == 0; };
    return quotes('\'') && quotes('"');
}

nlohmann::json ZLMessageStyleFilter::filter(std::string_view style)
{
    nlohmann::json kept = nlohmann::json::object();
    std::size_t seen = 0;
    while (!style.empty() && seen < kMaxDeclarations) {
        // Semicolons split even inside quotes. "font-family:'a;b'" becomes "font-family:'a",
        // refused for its odd quote, and "b'", which has no colon.
        auto end = style.find(';');
        auto declaration = style.substr(0, end);
        // Without another semicolon the rest is the last declaration, and the emptied view ends
        // the loop.
        style = end == std::string_view::npos ? std::string_view() : style.substr(end + 1);
        ++seen;
        auto colon = declaration.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // Only the name is lower-cased; the value keeps its case. A second colon stays in the
        // value, where isAllowedValue refuses it.
        auto property = lower(trim(declaration.substr(0, colon)));
        auto value = trim(declaration.substr(colon + 1));
        if (!isAllowedProperty(property) || !isAllowedValue(value)) {
            continue;
        }
        // A repeated property takes its last allowed value: "color:red;color:blue" keeps blue, but
        // a refused second value leaves red in place.
        kept[property] = std::string(value);
    }
    return kept;
}
