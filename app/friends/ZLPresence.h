#pragma once

#include <optional>
#include <string>
#include <string_view>

// A person's presence, the user's own and a friend's, with the texts the
// "status-update" action carries.
enum class ZLPresence : int
{
    Offline = 0,
    Online = 1,
    Away = 2,
    Unavailable = 3,
    Idle = 4,
};

class ZLPresenceText
{
public:
    // "offline" for a value outside 0 to 4.
    static std::string text(ZLPresence presence);
    static std::string textOfValue(int value);
    // Nothing for a text that is not one of the five.
    static std::optional<ZLPresence> fromText(std::string_view text);
    // Nothing for a value outside 0 to 4.
    static std::optional<ZLPresence> fromValue(int value);
};
