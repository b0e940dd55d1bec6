#pragma once

#include <string>
#include <string_view>
#include <vector>

// The attachments a message's HTML points at: every "src" or "href" value
// that is a thtp URL of this chat's attachment resource on the sender's own
// device, "thtp://<sender>/chat/<chat>/attachments/<name>". Anything else
// (another device, another chat, another resource, an unsafe or unplain
// name) is not an attachment of that message, so a peer cannot make us
// fetch from elsewhere or name a file outside the attachment folder.
class ZLChatAttachmentLinks
{
public:
    // Links fetched per message at most; further ones are ignored.
    static constexpr std::size_t kMaxLinks = 16;

    struct Link
    {
        // Decoded; a plain file name.
        std::string name;
        // As written in the HTML.
        std::string url;
        // Shown inline (an image's "src"), so fetched as it arrives; other
        // files (links) are fetched when the user asks.
        bool image = false;
    };

    // In order of appearance, each URL once. `chatIdentifier` is the short
    // identifier; the full one "C@H" is accepted in the path too.
    static std::vector<Link> find(std::string_view html, const std::string& senderDevice,
        const std::string& chatIdentifier, const std::string& fullChatIdentifier);
};
