/*
 * Maps a THTP GET to a response. Profile paths are answered from the profile source, well-formed
 * chat paths by the chat responder when one is set, and other paths with a 404. route() sets the
 * type and the echoed path last, so they hold whatever the source or the responder put in.
 */
#include "ZLTHTPRouter.h"

#include "THChannel.h"
#include "ZLTHTPProfileSource.h"

ZLTHTPRouter::ZLTHTPRouter(ZLNotificationCenter& center, ZLTHTPProfileSource& profile)
    : m_events(center, "ZLTHTPServer", this)
    , m_profile(profile)
{
}

// A leading slash becomes a component of its own and empty parts are skipped:
// "/chat//ab12cd34/roster/" gives "/", "chat", "ab12cd34", "roster". This is how route() tells
// "/chat/..." from "chat/...".
std::vector<std::string> ZLTHTPRouter::pathComponents(std::string_view path)
{
    std::vector<std::string> components;
    if (!path.empty() && path.front() == '/') {
        components.emplace_back("/");
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            slash = path.size();
        }
        if (slash > start) {
            components.emplace_back(path.substr(start, slash - start));
        }
        // After the last part this is size + 1, which ends the loop.
        start = slash + 1;
    }
    return components;
}

bool ZLTHTPRouter::isChatIdentifier(std::string_view text)
{
    // Peers name a chat by its 8 hex digits ("/chat/ab12cd34/roster"); the
    // full form with "@" and the host's hashname is taken as well.
    constexpr std::size_t kCounterDigits = 8;
    constexpr std::size_t kHostDigits = 64;
    // Two lengths pass: 8, or 8 + 1 + 64 = 73 with "@" at index 8. The length is tested first, so
    // that index exists when it is read.
    if (text.size() != kCounterDigits
        && (text.size() != kCounterDigits + 1 + kHostDigits || text[kCounterDigits] != '@')) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the long form gets here, and its "@" was checked above.
        if (i == kCounterDigits) {
            continue;
        }
        char c = text[i];
        // Capitals are refused: "AB12CD34" is not an identifier.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Leaves the type and path for route() to fill in.
ZLTHTPRouter::Response ZLTHTPRouter::notFound()
{
    Response response;
    response.response.json()["status"] = 404;
    response.response.body() = THBytes(kNotFoundBody.begin(), kNotFoundBody.end());
    return response;
}

// Returns nothing when the method or path is missing or the method is not exactly "get" ("GET" is
// refused); an unknown path still gets a response, the 404.
std::optional<ZLTHTPRouter::Response> ZLTHTPRouter::route(const ZLPacket& request, const std::string& requesterDevice)
{
    auto method = THChannel::headerString(request.json(), "method");
    if (!method || *method != "get") {
        m_events.error("handleRequest", "incoming request without a valid method");
        return std::nullopt;
    }
    auto path = THChannel::headerString(request.json(), "path");
    if (!path) {
        m_events.error("handleRequest", "incoming request without a valid path");
        return std::nullopt;
    }

    std::optional<Response> response;
    if (*path == "/profile") {
        response.emplace();
        auto profile = m_profile.sharedProfile();
        if (profile.is_object()) {
            for (const auto& [key, value] : profile.items()) {
                response->response.json()[key] = value;
            }
        }
        // Set after the copy, so a "status" in the profile document cannot replace it.
        response->response.json()["status"] = 200;
    } else if (*path == "/profile/public.der" || *path == "/profile/thumbnail.png") {
        response.emplace();
        auto& body = response->response.body();
        body = *path == "/profile/public.der" ? m_profile.profilePublicKey() : m_profile.thumbnail();
        response->response.json()["status"] = 200;
        // An empty thumbnail is still a 200, with length 0.
        response->response.json()["content-length"] = body.size();
    } else {
        auto components = pathComponents(*path);
        if (components.size() >= 2 && components[0] == "/" && components[1] == "chat") {
            response = chatResponse(*path, requesterDevice);
        }
    }
    // A malformed chat path, an unknown chat and one the device may not see all end in this same
    // 404, so the requester cannot tell them apart.
    if (!response) {
        response = notFound();
    }
    response->response.setType("thtp");
    response->response.json()["path"] = *path;
    return response;
}

std::optional<ZLTHTPRouter::Response> ZLTHTPRouter::chatResponse(
    const std::string& path, const std::string& requesterDevice)
{
    // "/", "chat", the chat id and at least one resource component: anything
    // shorter names no resource, and only well-formed ids reach the chats.
    auto components = pathComponents(path);
    // "/chat/ab12cd34" has three components and stops here; "/chat/ab12cd34/roster" has four and
    // goes on.
    if (components.size() < 4 || !isChatIdentifier(components[2]) || !m_chatResponder) {
        return std::nullopt;
    }
    auto answer = m_chatResponder->thtpRequest(components[2], path, requesterDevice);
    if (!answer) {
        return std::nullopt;
    }
    // Filled entry by entry, so headers or JSON that are not objects are left out instead of
    // replacing the packet's own.
    Response response;
    const auto& headers = answer->response.headers();
    if (headers.is_object()) {
        for (const auto& [key, value] : headers.items()) {
            response.response.headers()[key] = value;
        }
    }
    const auto& json = answer->response.json();
    if (json.is_object()) {
        for (const auto& [key, value] : json.items()) {
            response.response.json()[key] = value;
        }
    }
    if (answer->bodySource) {
        response.bodySource = std::move(answer->bodySource);
    } else {
        response.response.body() = std::move(answer->response.body());
    }
    return response;
}
