/*
 * Decides which URLs from message HTML may stay and in what form. A URL is first cleaned the way a
 * browser would read it, then its scheme picks the rule: web links need a host, mail links pass as
 * cleaned, and thtp links must name an attachment of the message's own chat and sending device.
 * Pictures take the same path but accept the thtp case alone. Callers get the cleaned or rebuilt
 * URL and should use that, since the checks were made on it and not on the raw text.
 */
#include "ZLMessageLinkFilter.h"

#include "protocol/ZLTHURI.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::size_t kMaxURLBytes = 4096;
constexpr std::size_t kHashnameDigits = 64;

// The URL as a browser would read it: tabs and line breaks anywhere are
// ignored ("java\tscript:" is "javascript:"), and leading or trailing
// control characters and spaces are stripped. Anything else below 0x21 left
// inside makes the URL unusable here.
std::optional<std::string> cleaned(std::string_view raw)
{
    // The limit applies to the raw text, before tabs, line breaks and edges are removed.
    if (raw.size() > kMaxURLBytes) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c == '\t' || c == '\n' || c == '\r') {
            continue;
        }
        out.push_back(c);
    }
    // Trimming follows the removal of tabs and line breaks, so a space hidden behind a tab still
    // counts as an edge.
    auto isEdge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!out.empty() && isEdge(out.front())) {
        out.erase(out.begin());
    }
    while (!out.empty() && isEdge(out.back())) {
        out.pop_back();
    }
    for (char c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) {
            return std::nullopt;
        }
    }
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

// The scheme, lower-cased, when the URL begins with one.
std::optional<std::string> schemeOf(const std::string& url)
{
    // A colon later in a relative URL is not taken for a scheme: in "chat/a:b" the slash before
    // the colon fails the character test and the result is nothing.
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
        if (!ok) {
            return std::nullopt;
        }
        scheme.push_back(static_cast<char>(std::tolower(c)));
    }
    return scheme;
}

bool isHex(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

} // namespace

std::optional<std::string> ZLMessageLinkFilter::thtpHostHashname(std::string_view host)
{
    std::string joined;
    if (host.size() == kHashnameDigits) {
        // Accepts 64 digits in one label, or 65 characters with the dot at index 32. A dot
        // elsewhere fails, either here or in the hex check.
        joined = host;
    } else if (host.size() == kHashnameDigits + 1 && host[kHashnameDigits / 2] == '.') {
        joined = std::string(host.substr(0, kHashnameDigits / 2)) + std::string(host.substr(kHashnameDigits / 2 + 1));
    } else {
        return std::nullopt;
    }
    if (!isHex(joined)) {
        return std::nullopt;
    }
    return lower(joined);
}

// Expects the 64 digits that thtpHostHashname returns; a string shorter than 32 makes substr
// throw.
std::string ZLMessageLinkFilter::twoLabelHost(std::string_view hashname)
{
    return std::string(hashname.substr(0, kHashnameDigits / 2)) + "."
        + std::string(hashname.substr(kHashnameDigits / 2));
}

std::optional<std::string> ZLMessageLinkFilter::attachment(const std::string& url) const
{
    auto uri = ZLTHURI::parseString(url);
    if (!uri || uri->scheme() != "thtp" || uri->hasQuery() || url.find('#') != std::string::npos) {
        return std::nullopt;
    }
    auto host = thtpHostHashname(uri->host());
    // The host was lower-cased above, so senderDevice must be lowercase too or nothing matches.
    if (!host || *host != m_origin.senderDevice || uri->hasUnsafePath()) {
        return std::nullopt;
    }
    // "/", "chat", this chat, "attachments", one file name.
    const auto& parts = uri->pathComponents();
    if (parts.size() != 5 || parts[0] != "/" || parts[1] != "chat" || parts[2] != m_origin.chatIdentifier
        || parts[3] != "attachments" || parts[4].empty() || parts[4].find('/') != std::string::npos) {
        return std::nullopt;
    }
    // Rebuilt from the checked host and the path alone, so both host forms come out as two labels
    // and no other part of the URL is carried over.
    return "thtp://" + twoLabelHost(*host) + uri->rawPath();
}

std::optional<std::string> ZLMessageLinkFilter::linkTarget(std::string_view href) const
{
    auto url = cleaned(href);
    if (!url) {
        return std::nullopt;
    }
    auto scheme = schemeOf(*url);
    if (!scheme) {
        return std::nullopt;
    }
    if (*scheme == "http" || *scheme == "https") {
        // A host must follow: "http:foo" is read relative to the page.
        auto rest = url->substr(scheme->size() + 1);
        if (rest.size() < 3 || rest[0] != '/' || rest[1] != '/' || rest[2] == '/') {
            return std::nullopt;
        }
        return url;
    }
    if (*scheme == "mailto") {
        return url;
    }
    if (*scheme == "thtp") {
        return attachment(*url);
    }
    return std::nullopt;
}

std::optional<std::string> ZLMessageLinkFilter::attachmentSource(std::string_view src) const
{
    auto url = cleaned(src);
    if (!url) {
        return std::nullopt;
    }
    auto scheme = schemeOf(*url);
    // Web pictures end here, so displaying a message does not load images from web servers.
    if (!scheme || *scheme != "thtp") {
        return std::nullopt;
    }
    return attachment(*url);
}
