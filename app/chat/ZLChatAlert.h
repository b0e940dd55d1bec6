#pragma once

#include <string>

// The status line shown over a chat's transcript ("establishing session",
// "initiating participant has left the chat", ...).
class ZLChatAlert
{
public:
    explicit ZLChatAlert(std::string text)
        : alertText(std::move(text))
    {
    }

    std::string alertText;
    bool read = true;
};
