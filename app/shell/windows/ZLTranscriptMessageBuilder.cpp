/*
 * Turns one chat message into the plain record that a transcript draws. The build step copies the
 * identifying fields, then derives the picture URL, the local time text and the sanitised tree
 * through the two helpers and the sanitiser.
 */
#include "ZLTranscriptMessageBuilder.h"

#include "chat/ZLMessageHTMLSanitizer.h"
#include "chat/ZLMessageLinkFilter.h"

#include <QDateTime>

ZLTranscriptMessage ZLTranscriptMessageBuilder::build(const std::string& chatIdentifier, const std::string& identifier,
    const Sender& sender, std::uint64_t timestampSeconds, const std::string& text, const std::string& html)
{
    ZLTranscriptMessage message;
    message.identifier = identifier;
    message.senderHashname = sender.deviceHashname;
    message.senderName = sender.name;
    // Only an unset timestamp means no picture: a value of 0 still gives a URL, ending in
    // "?timestamp=0".
    message.pictureURL = sender.pictureTimestamp ? pictureURL(sender.deviceHashname, *sender.pictureTimestamp) : "";
    message.timestamp = timestampText(timestampSeconds);
    message.text = text;
    // Only the sender's own attachments of this chat may be referenced.
    ZLMessageHTMLSanitizer sanitizer({ chatIdentifier, sender.deviceHashname });
    // A message without HTML still needs a tree, so its plain text takes the same way through the
    // sanitiser.
    message.html = sanitizer.sanitize(html.empty() ? text : html);
    return message;
}

std::string ZLTranscriptMessageBuilder::pictureURL(const std::string& deviceHashname, std::int64_t timestamp)
{
    return "thtp://" + ZLMessageLinkFilter::twoLabelHost(deviceHashname)
        + "/profile/thumbnail.png?timestamp=" + std::to_string(timestamp);
}

std::string ZLTranscriptMessageBuilder::timestampText(std::uint64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(seconds))
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"))
        .toStdString();
}
