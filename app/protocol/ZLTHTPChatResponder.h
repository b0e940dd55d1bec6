#pragma once

#include "ZLPacket.h"

#include <memory>
#include <optional>
#include <string>

class ZLBodySource;

// Answers THTP requests under "/chat/<chat id>/...". The chat registry
// implements it; the server asks it only for well-formed chat paths.
class ZLTHTPChatResponder
{
public:
    struct Answer
    {
        // Headers, JSON entries and body merged into the response (the
        // server sets "path"); "status" belongs in `response.json()`.
        ZLPacket response;
        // A large body (an attachment) read in pieces as the channel drains;
        // when set, it replaces `response.body()`.
        std::shared_ptr<ZLBodySource> bodySource;
    };

    virtual ~ZLTHTPChatResponder() = default;
    // The answer for `path` asked by `requesterDevice` (a device hashname;
    // our own for local requests), or nothing when the chat is unknown or
    // the device may not see it (answered 404).
    virtual std::optional<Answer> thtpRequest(
        const std::string& chatIdentifier, const std::string& path, const std::string& requesterDevice)
        = 0;
};
