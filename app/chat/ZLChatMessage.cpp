/*
 * Converts chat messages between packets, plain text and HTML, and records who has acknowledged
 * them. An incoming packet has its ids and size checked first, and its text and HTML body then
 * have broken UTF-8 replaced. For an outgoing message the escaped text comes first, followed by
 * one element per stored attachment, where the leading bytes of the file decide between picture
 * and link. Both receipt lists keep the order of arrival and hold a device at most once.
 */
#include "ZLChatMessage.h"

#include "THChannel.h"
#include "ZLChatIdentifiers.h"
#include "protocol/ZLContentSniffer.h"
#include "protocol/ZLPacket.h"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>

namespace {

// Works byte by byte, which leaves multi-byte UTF-8 intact because none of its bytes equals an
// ASCII character. Both kinds of quote are escaped too, so the result also fits inside a quoted
// attribute.
void appendEscaped(std::string& out, const std::string& text, bool breakLines)
{
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '\n':
            out += breakLines ? "<br>" : "\n";
            break;
        default:
            out.push_back(c);
        }
    }
}

bool addOnce(std::vector<std::string>& list, const std::string& device)
{
    if (std::find(list.begin(), list.end(), device) != list.end()) {
        return false;
    }
    list.push_back(device);
    return true;
}

} // namespace

std::string ZLChatMessage::validUTF8(const std::string& text)
{
    std::string out;
    // Only a starting capacity: each bad byte becomes the three bytes of U+FFFD, so the result can
    // outgrow the input.
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = bytes[i];
        std::size_t length = 0;
        // The smallest code point that needs this length. It exposes overlong forms: c0 af decodes
        // to 0x2f, which is below 0x80 and is therefore refused.
        std::uint32_t min = 0;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            min = 0x10000;
        }
        bool valid = length > 0 && i + length <= size;
        // Keeps only the payload bits of the lead byte: 0xff >> 3 is 0x1f for two bytes, 0x0f for
        // three and 0x07 for four. Each continuation byte then adds six bits.
        std::uint32_t code = valid ? (c & (0xff >> (length + 1))) : 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) {
                valid = false;
            } else {
                code = (code << 6) | (bytes[i + k] & 0x3f);
            }
        }
        if (valid && (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))) {
            valid = false;
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            // Skips one byte, not the whole expected length, so a good character behind a broken
            // lead survives. For e2 82 62 the result is U+FFFD, U+FFFD and "b".
            ++i;
        }
    }
    return out;
}

std::optional<ZLChatMessage> ZLChatMessage::fromPacket(const ZLPacket& packet, std::uint64_t now, std::string* reason)
{
    auto fail = [&](const char* why) -> std::optional<ZLChatMessage> {
        if (reason) {
            *reason = why;
        }
        return std::nullopt;
    };
    const auto& json = packet.json();
    auto id = THChannel::headerString(json, "id");
    if (!id || !ZLChatIdentifiers::isMessageID(*id)) {
        return fail("message without a valid id");
    }
    // A missing "after" is fine, but one that is present and malformed refuses the whole message.
    std::optional<std::string> after;
    if (json.is_object() && json.contains("after")) {
        after = THChannel::headerString(json, "after");
        if (!after || !ZLChatIdentifiers::isMessageID(*after)) {
            return fail("message with an invalid after");
        }
    }
    auto text = THChannel::headerString(json, "text");
    if (!text) {
        return fail("message without a text");
    }
    if (text->size() > kMaxTextBytes) {
        return fail("message text too long");
    }
    ZLChatMessage message;
    message.messageID = *id;
    message.afterID = after;
    message.at = THChannel::headerUnsigned(json, "at").value_or(now);
    message.text = validUTF8(*text);
    if (!packet.body().empty()) {
        message.attributedTextHTML = validUTF8(std::string(packet.body().begin(), packet.body().end()));
    }
    return message;
}

ZLPacket ZLChatMessage::toPacket() const
{
    ZLPacket packet;
    packet.setType("chat");
    // An empty value is left out, since fromPacket holds any "after" that is present to the
    // message id check.
    if (afterID && !afterID->empty()) {
        packet.json()["after"] = *afterID;
    }
    packet.json()["id"] = messageID;
    packet.json()["type"] = "chat";
    packet.json()["at"] = at;
    packet.json()["text"] = text;
    packet.body() = THBytes(attributedTextHTML.begin(), attributedTextHTML.end());
    return packet;
}

std::string ZLChatMessage::htmlFromText(const std::string& text)
{
    std::string html = "<div>";
    appendEscaped(html, text, true);
    html += "</div>";
    return html;
}

// Keeps the unreserved URL characters and writes every other byte as two hex digits: "a b.png"
// becomes "a%20b.png". The unsigned type keeps bytes above 0x7f from being formatted as negative
// numbers.
std::string ZLChatMessage::escapeName(const std::string& name)
{
    std::string out;
    for (unsigned char c : name) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
            || c == '.' || c == '~';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string ZLChatMessage::htmlWithAttachments(const std::string& text, const std::vector<Attachment>& attachments,
    const std::vector<std::string>& storedNames, const std::string& deviceHashname, const std::string& chatIdentifier)
{
    std::string html = htmlFromText(text);
    for (std::size_t i = 0; i < attachments.size() && i < storedNames.size(); ++i) {
        if (storedNames[i].empty()) {
            // The write failed: nothing to point at (never a "file:" URL).
            continue;
        }
        std::string url = fmt::format(
            "thtp://{}/chat/{}/attachments/{}", deviceHashname, chatIdentifier, escapeName(storedNames[i]));
        // Any type the sniffer recognises counts as a picture; the octet-stream fallback becomes a
        // link showing the original name, not the stored one.
        bool image = ZLContentSniffer::contentType(attachments[i].leadingBytes()) != ZLContentSniffer::kOctetStream;
        if (image) {
            html += fmt::format("<div><img src=\"{}\" class=\"attachment\"></div>", url);
        } else {
            html += fmt::format("<div><a href=\"{}\" class=\"attachment\">", url);
            appendEscaped(html, attachments[i].name, false);
            html += "</a></div>";
        }
    }
    return html;
}

THBytes ZLChatMessage::Attachment::leadingBytes() const
{
    static constexpr std::size_t kSniffBytes = 64;
    if (file.empty()) {
        return THBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kSniffBytes)));
    }
    THBytes leading(kSniffBytes);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(leading.data()), static_cast<std::streamsize>(leading.size()));
    // A file shorter than the buffer makes the read fail, so gcount gives the real length. A file
    // that cannot be opened gives an empty result.
    leading.resize(in ? leading.size() : static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return leading;
}

std::string ZLChatMessage::htmlText() const
{
    return attributedTextHTML.empty() ? htmlFromText(text) : attributedTextHTML;
}

bool ZLChatMessage::receivedBy(const std::string& deviceHashname)
{
    return addOnce(deliveryReceipts, deviceHashname);
}

bool ZLChatMessage::readBy(const std::string& deviceHashname)
{
    return addOnce(readReceipts, deviceHashname);
}
