#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The URLs one start of `zolan` may hand to another (and to the controller):
// thtp: and thchat: only, of bounded length, printable ASCII without spaces.
// Anything else that arrives through the instance socket is dropped, since
// any process of the user can write there.
class ZLHandoverURL
{
public:
    static constexpr std::size_t kMaxLength = 2048;

    static bool isAcceptable(std::string_view url);
    // `text` safe to print in a message: cut, control characters replaced.
    static std::string shown(std::string_view text);
};
