#pragma once

#include "ZLTHTPChatResponder.h"
#include "events/ZLEventSource.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ZLNotificationCenter;
class ZLTHTPProfileSource;

// Turns one THTP request into its response: the profile resources by exact
// path, "/chat/<chat id>/<resource>..." through the chat responder, 404 with
// a fixed body for everything else. Requests whose "method" is not "get"
// (or whose "path" is not a text) get no answer at all.
class ZLTHTPRouter
{
public:
    using Response = ZLTHTPChatResponder::Answer;

    static constexpr std::string_view kNotFoundBody = "File not found... yo";

    ZLTHTPRouter(ZLNotificationCenter& center, ZLTHTPProfileSource& profile);

    ZLTHTPProfileSource& profileSource() { return m_profile; }
    void setChatResponder(ZLTHTPChatResponder* responder) { m_chatResponder = responder; }

    std::optional<Response> route(const ZLPacket& request, const std::string& requesterDevice);

    // 404 with the fixed body ("path" is set by route()).
    static Response notFound();

    // "/a/b" -> "/", "a", "b" (empty pieces left out, as a trailing "/" is).
    static std::vector<std::string> pathComponents(std::string_view path);
    // A chat id: 8 lowercase hex digits (what peers send), optionally
    // followed by "@" and the 64-hex-digit host hashname.
    static bool isChatIdentifier(std::string_view text);

private:
    std::optional<Response> chatResponse(const std::string& path, const std::string& requesterDevice);
    ZLEventSource m_events;
    ZLTHTPProfileSource& m_profile;
    ZLTHTPChatResponder* m_chatResponder = nullptr;
};
