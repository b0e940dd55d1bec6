#pragma once

#include <optional>
#include <string>
#include <string_view>

// A full chat identifier "C@H": eight lowercase hex digits naming the chat
// and the host device's hashname (64 lowercase hex digits). Anything else a
// peer sends is refused before it can name a session, a folder or a path.
struct ZLChatIdentifier
{
    std::string chatIdentifier;
    std::string hostHashname;

    static std::optional<ZLChatIdentifier> parse(std::string_view full);
    static bool isChatIdentifier(std::string_view text);
    static bool isHashname(std::string_view text);
    std::string full() const { return chatIdentifier + "@" + hostHashname; }
};
