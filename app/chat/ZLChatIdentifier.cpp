/*
 * Splits a full chat identifier into its chat and host parts and accepts it only when both have
 * the exact length and only lowercase hex digits.
 */
#include "ZLChatIdentifier.h"

namespace {

bool lowerHex(std::string_view text, std::size_t length)
{
    if (text.size() != length) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace

bool ZLChatIdentifier::isChatIdentifier(std::string_view text)
{
    return lowerHex(text, 8);
}

bool ZLChatIdentifier::isHashname(std::string_view text)
{
    return lowerHex(text, 64);
}

std::optional<ZLChatIdentifier> ZLChatIdentifier::parse(std::string_view full)
{
    // Splitting at the first '@' is enough: a second one would fall into the host part and fail
    // its hex check.
    auto at = full.find('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    auto chat = full.substr(0, at);
    auto host = full.substr(at + 1);
    if (!isChatIdentifier(chat) || !isHashname(host)) {
        return std::nullopt;
    }
    return ZLChatIdentifier { std::string(chat), std::string(host) };
}
