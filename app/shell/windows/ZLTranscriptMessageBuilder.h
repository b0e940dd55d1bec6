#pragma once

#include "ZLTranscript.h"

#include <cstdint>
#include <optional>
#include <string>

// Builds what the page shows of one message: the message's HTML as the
// sanitiser's tree (links to the web, and pictures and files of this very
// message from its sender), never as markup.
class ZLTranscriptMessageBuilder
{
public:
    struct Sender
    {
        std::string deviceHashname;
        std::string name;
        // The sender's picture: its profile's lastModified, or nothing when
        // it has none.
        std::optional<std::int64_t> pictureTimestamp;
    };

    // The one place a message becomes page data; thtp hosts in the tree and
    // the picture URL come out split in two labels (a 64-digit host is
    // longer than the web view accepts).
    static ZLTranscriptMessage build(const std::string& chatIdentifier, const std::string& identifier,
        const Sender& sender, std::uint64_t timestampSeconds, const std::string& text, const std::string& html);

    // "thtp://<device>/profile/thumbnail.png?timestamp=<t>" (two-label host).
    static std::string pictureURL(const std::string& deviceHashname, std::int64_t timestamp);
    // Local time, "yyyy-MM-dd HH:mm".
    static std::string timestampText(std::uint64_t seconds);
};
