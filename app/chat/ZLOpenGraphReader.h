#pragma once

#include <map>
#include <string>
#include <string_view>

// The OpenGraph tags of a web page: each "/html/head/meta" element whose
// "property" begins with "og:" gives the key after "og:" and, as value, its
// "content" (or "expr:content") attribute; a later tag replaces an earlier
// one with the same key. The page is read with libxml2's HTML parser, which
// recovers from broken markup and never loads anything.
class ZLOpenGraphReader
{
public:
    // Longer pages are read only this far.
    static constexpr std::size_t kMaxPageBytes = 1024 * 1024;
    // Longer values are cut (at a character boundary).
    static constexpr std::size_t kMaxValueBytes = 2048;

    static std::map<std::string, std::string> read(std::string_view html);
};
