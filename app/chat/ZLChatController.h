#pragma once

#include "protocol/ZLTHTPChatResponder.h"

// The registry of chat sessions. Until chats exist it holds none, so every
// chat resource a peer asks for is unknown (the THTP server answers 404).
class ZLChatController : public ZLTHTPChatResponder
{
public:
    ZLChatController();
    ~ZLChatController() override;

    ZLChatController(const ZLChatController&) = delete;
    ZLChatController& operator=(const ZLChatController&) = delete;

    std::optional<Answer> thtpRequest(
        const std::string& chatIdentifier, const std::string& path, const std::string& requesterDevice) override;
};
