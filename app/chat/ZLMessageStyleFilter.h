#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The inline styles a rich-text input writes (fonts, colours, alignment,
// margins and paddings), kept from a peer's "style" attribute as property
// and value pairs that the page sets one by one. A value may only hold
// words, numbers, units, colours and the colour functions; anything that
// could load or run something (url(), expression(), @import, escapes,
// comments) drops the declaration.
class ZLMessageStyleFilter
{
public:
    // {"color":"red",...}; empty when nothing is kept.
    static nlohmann::json filter(std::string_view style);

    static bool isAllowedProperty(std::string_view property);
    static bool isAllowedValue(std::string_view value);
};
