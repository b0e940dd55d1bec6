/*
 * Decides by shape alone whether text can serve as an identifier, roster entry or file name,
 * building the larger checks from the smaller ones. Percent-decoding can yield a slash or NUL, so
 * a file name has to be checked after decoding, not before.
 */
#include "ZLChatIdentifiers.h"

#include "THHex.h"

namespace {

bool allLowerHex(std::string_view text)
{
    return isLowerHexString(text, text.size());
}

} // namespace

bool ZLChatIdentifiers::isChatIdentifier(std::string_view text)
{
    return text.size() == 8 && allLowerHex(text);
}

bool ZLChatIdentifiers::isDeviceHashname(std::string_view text)
{
    return text.size() == 64 && allLowerHex(text);
}

bool ZLChatIdentifiers::isFullChatIdentifier(std::string_view text)
{
    // 73 is 8 + 1 + 64; testing the size first keeps text[8] and both substr calls in range.
    return text.size() == 73 && text[8] == '@' && isChatIdentifier(text.substr(0, 8))
        && isDeviceHashname(text.substr(9));
}

bool ZLChatIdentifiers::isMessageID(std::string_view text)
{
    auto comma = text.find(',');
    if (comma == std::string_view::npos || comma < 8 || comma > 32 || !allLowerHex(text.substr(0, comma))) {
        return false;
    }
    auto counter = text.substr(comma + 1);
    // The sign goes before the length test, so "-" alone is refused and "-1234567890" still fits
    // the ten digits.
    if (!counter.empty() && counter.front() == '-') {
        counter.remove_prefix(1);
    }
    if (counter.empty() || counter.size() > 10) {
        return false;
    }
    for (char c : counter) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool ZLChatIdentifiers::isRosterKey(std::string_view text)
{
    return text == "*" || isDeviceHashname(text);
}

bool ZLChatIdentifiers::isRosterValue(std::string_view text)
{
    return text == "invited" || text == "invite" || text == "block" || isMessageID(text);
}

bool ZLChatIdentifiers::isPlainFileName(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name == "." || name == "..") {
        return false;
    }
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare below 0x20.
    for (unsigned char c : name) {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> ZLChatIdentifiers::percentDecode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" is refused.
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hexDigitValue(text[i + 1]);
        int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        decoded.push_back(static_cast<char>(high * 16 + low));
        // Decoded bytes are not scanned again: "%2541" becomes "%41".
        i += 2;
    }
    return decoded;
}
