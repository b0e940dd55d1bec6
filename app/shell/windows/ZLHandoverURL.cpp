/*
 * Decides whether a URL may be passed on and makes other text printable, byte by byte and without
 * shared state.
 */
#include "ZLHandoverURL.h"

#include <algorithm>
#include <cctype>

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // std::tolower is undefined for most negative values, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

} // namespace

bool ZLHandoverURL::isAcceptable(std::string_view url)
{
    if (url.size() > kMaxLength) {
        return false;
    }
    if (!startsWithIgnoringCase(url, "thtp:") && !startsWithIgnoringCase(url, "thchat:")) {
        return false;
    }
    // Bytes from 0x80 up fail whether char is signed or not.
    return std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string ZLHandoverURL::shown(std::string_view text)
{
    // Counted in bytes: 81 bytes of input give 80 characters and three dots.
    static constexpr std::size_t kShownLength = 80;
    std::string result;
    for (char c : text.substr(0, kShownLength)) {
        result += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    if (text.size() > kShownLength) {
        result += "...";
    }
    return result;
}
