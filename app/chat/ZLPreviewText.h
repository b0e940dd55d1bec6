#pragma once

#include <string>
#include <string_view>

// Text taken from the web for a preview: valid UTF-8 (broken sequences
// become U+FFFD), no control characters but tab and line breaks, and cut to
// a length at a character boundary, so every value can go into JSON and on
// screen as it is.
class ZLPreviewText
{
public:
    static std::string clean(std::string_view text, std::size_t maxBytes);
};
