#pragma once

#include <optional>
#include <string>
#include <string_view>

// The link targets message HTML may keep. A peer's link may point at the
// web (http, https) or a mail address, or at an attachment of the same
// message: a thtp URL of the chat the message came in and of the device
// that sent it. Anything else (script and data URLs, other devices' or
// chats' resources, which would let a peer make our view fetch from a
// third device in our name) is refused.
//
// Thtp hosts come out as two labels of 32 hex digits ("<first half>.<second
// half>"): a host label of 64 characters is longer than web views accept.
class ZLMessageLinkFilter
{
public:
    struct Origin
    {
        // The chat the message belongs to.
        std::string chatIdentifier;
        // The sending device's hashname (64 lowercase hex digits).
        std::string senderDevice;
    };

    explicit ZLMessageLinkFilter(Origin origin)
        : m_origin(std::move(origin))
    {
    }

    // The href to keep for an "a" element, or nothing.
    std::optional<std::string> linkTarget(std::string_view href) const;
    // The src to keep for an attachment picture, or nothing.
    std::optional<std::string> attachmentSource(std::string_view src) const;

    // "thtp://H/PATH" with H in either form (64 hex digits, or two labels of
    // 32) → the device hashname, lower-cased, or nothing.
    static std::optional<std::string> thtpHostHashname(std::string_view host);
    // The two-label form of a device hashname.
    static std::string twoLabelHost(std::string_view hashname);

private:
    std::optional<std::string> attachment(const std::string& url) const;

    Origin m_origin;
};
