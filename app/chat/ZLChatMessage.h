#pragma once

#include "runtime/THBytes.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZLChatSessionParticipant;
class ZLEventSource;
class ZLPacket;

// One chat message as a session keeps it: identifiers, time, sender, the
// plain text and the HTML shown, and who has acknowledged it.
//
// HTML from peers is kept as data: it is never interpreted here, and the
// view's sanitiser makes it safe before display.
class ZLChatMessage
{
public:
    // A text longer than this (UTF-8 bytes) is refused.
    static constexpr std::size_t kMaxTextBytes = 64 * 1024;
    // HTML bodies are bounded by the chat packet cap of the packet queue.

    // An attachment the user adds to an outgoing message.
    // Either its bytes or, for a file of any size, the file they are
    // copied from (never read whole into memory).
    struct Attachment
    {
        Attachment() = default;
        Attachment(std::string name_, THBytes bytes_)
            : name(std::move(name_))
            , bytes(std::move(bytes_))
        {
        }

        std::string name;
        THBytes bytes;
        std::filesystem::path file;

        // The first bytes, enough to tell a picture from another file.
        THBytes leadingBytes() const;
    };

    ZLChatMessage() = default;

    // The record of a received or sent message packet (inner "type"
    // "chat"). Nothing when "id" is not a valid message id, "after" (when
    // present) is not one, or "text" is not a string of at most
    // kMaxTextBytes; "at" that is not a non-negative integer reads as
    // `now`; invalid UTF-8 in the text or HTML is replaced. The reason for a
    // refusal goes to `reason`.
    static std::optional<ZLChatMessage> fromPacket(const ZLPacket& packet, std::uint64_t now, std::string* reason);

    // The packet of an own message: "after" (when set), "id", "type"
    // "chat", "at", "text"; the HTML as body.
    ZLPacket toPacket() const;

    // The HTML of plain text: escaped, lines kept as <br>, in one <div>.
    static std::string htmlFromText(const std::string& text);
    // The HTML of a message with attachments: the text's HTML, then an
    // image for every picture and a link for every other file, each
    // referencing `thtp://<device>/chat/<chat>/attachments/<escaped name>`.
    // `storedNames[i]` is the name under which attachment i was written
    // (empty: the write failed and it is left out).
    static std::string htmlWithAttachments(const std::string& text, const std::vector<Attachment>& attachments,
        const std::vector<std::string>& storedNames, const std::string& deviceHashname,
        const std::string& chatIdentifier);
    // Percent-escapes a file name for a URL path component.
    static std::string escapeName(const std::string& name);
    // Text with every invalid UTF-8 sequence replaced by U+FFFD.
    static std::string validUTF8(const std::string& text);

    // The HTML to show: the body sent with the message, or the HTML of its
    // text when it came without one.
    std::string htmlText() const;

    // Adds the device to the receipts unless it is there; true when added.
    bool receivedBy(const std::string& deviceHashname);
    bool readBy(const std::string& deviceHashname);

    std::string messageID;
    std::optional<std::string> afterID;
    std::uint64_t at = 0;
    std::string text;
    // The HTML body as received or built ("" when there was none).
    std::string attributedTextHTML;
    // Who sent it: a participant of the session, or its own participant.
    std::shared_ptr<ZLChatSessionParticipant> participant;
    // This user has seen it (own messages from the start).
    bool read = false;
    std::vector<std::string> deliveryReceipts;
    std::vector<std::string> readReceipts;
};
