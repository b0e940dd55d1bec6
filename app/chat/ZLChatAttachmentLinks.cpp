/*
 * Scans a message's HTML for quoted src and href values and keeps those that name an attachment of
 * this chat on the sender's device. find() walks the text once: startsAttribute() spots a name,
 * attributeValue() reads its value and says where the scan resumes, and the URL's parts are then
 * checked one by one.
 */
#include "ZLChatAttachmentLinks.h"

#include "ZLChatIdentifiers.h"
#include "protocol/ZLTHURI.h"

#include <algorithm>
#include <cctype>

namespace {

// The value of an attribute that starts at `at` (just after its name), or
// nothing: `= "value"` or `= 'value'`, spaces allowed around "=".
std::string_view attributeValue(std::string_view html, std::size_t at, std::size_t& end)
{
    std::size_t i = at;
    auto skipSpaces = [&] {
        while (i < html.size() && std::isspace(static_cast<unsigned char>(html[i]))) {
            ++i;
        }
    };
    skipSpaces();
    if (i >= html.size() || html[i] != '=') {
        // No "=" follows, so this was a longer name such as "srcset"; the scan resumes right after
        // the matched letters.
        end = at;
        return {};
    }
    ++i;
    skipSpaces();
    if (i >= html.size() || (html[i] != '"' && html[i] != '\'')) {
        end = i;
        return {};
    }
    char quote = html[i++];
    std::size_t close = html.find(quote, i);
    if (close == std::string_view::npos) {
        end = html.size();
        return {};
    }
    end = close + 1;
    return html.substr(i, close - i);
}

bool startsAttribute(std::string_view html, std::size_t at, std::string_view name)
{
    // The space required before the name keeps "data-src" from matching as "src".
    if (at == 0 || !std::isspace(static_cast<unsigned char>(html[at - 1]))) {
        return false;
    }
    if (html.size() - at < name.size()) {
        return false;
    }
    // Only the HTML side is lowered, so `name` must be given in lower case.
    for (std::size_t k = 0; k < name.size(); ++k) {
        if (std::tolower(static_cast<unsigned char>(html[at + k])) != name[k]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<ZLChatAttachmentLinks::Link> ZLChatAttachmentLinks::find(std::string_view html,
    const std::string& senderDevice, const std::string& chatIdentifier, const std::string& fullChatIdentifier)
{
    std::vector<Link> links;
    if (!ZLChatIdentifiers::isDeviceHashname(senderDevice)) {
        return links;
    }
    for (std::size_t i = 0; i < html.size() && links.size() < kMaxLinks; ++i) {
        std::size_t nameLength = 0;
        if (startsAttribute(html, i, "src")) {
            nameLength = 3;
        } else if (startsAttribute(html, i, "href")) {
            nameLength = 4;
        } else {
            continue;
        }
        std::size_t end = i;
        std::string_view value = attributeValue(html, i + nameLength, end);
        // The loop adds one, so this resumes exactly at `end`. In `<img src="a">` the match is at
        // 5 and `end` is 12, so i becomes 11 and then 12.
        i = std::max(i, end > 0 ? end - 1 : 0);
        if (value.empty()) {
            continue;
        }
        auto uri = ZLTHURI::parseString(value);
        if (!uri || uri->scheme() != "thtp" || uri->host() != senderDevice || uri->hasUnsafePath() || uri->hasQuery()) {
            continue;
        }
        const auto& components = uri->pathComponents();
        // The root "/" counts as the first component, which makes five with the file name last.
        if (components.size() != 5 || components[0] != "/" || components[1] != "chat"
            || (components[2] != chatIdentifier && components[2] != fullChatIdentifier)
            || components[3] != "attachments" || !ZLChatIdentifiers::isPlainFileName(components[4])) {
            continue;
        }
        std::string url(value);
        const bool image = nameLength == 3;
        // URLs are compared as written. One that appears first as a link and later as a picture
        // becomes an image, and never turns back.
        auto known = std::find_if(links.begin(), links.end(), [&](const Link& link) { return link.url == url; });
        if (known == links.end()) {
            links.push_back({ components[4], std::move(url), image });
        } else {
            known->image = known->image || image;
        }
    }
    return links;
}
