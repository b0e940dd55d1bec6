// thtp and thchat texts from anywhere (chat messages, a web view's links).
// Whatever the text, parsing never fails loudly, refuses what is too long,
// and what parses is consistent: a lower-case scheme, components that match
// the path, and no control character, backslash or dot segment in a path
// that claims to be safe.

#include "events/ZLNotificationCenter.h"
#include "protocol/ZLTHURI.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool hasDotSegment(const std::string& path)
{
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string_view segment(path.data() + start, end - start);
        if (segment == "." || segment == "..") {
            return true;
        }
        start = end + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ZLNotificationCenter center;
    auto uri = ZLTHURI::parseString(text, &center);
    if (!uri) {
        return 0;
    }
    if (size > ZLTHURI::kMaxLength || uri->scheme().empty()) {
        std::abort();
    }
    for (char c : uri->scheme()) {
        if (c >= 'A' && c <= 'Z') {
            std::abort();
        }
    }
    // Decoding only ever shortens.
    if (uri->path().size() > uri->rawPath().size()) {
        std::abort();
    }
    const bool absolute = !uri->rawPath().empty() && uri->rawPath().front() == '/';
    // (An unsafe path may hold an encoded "/" that reads as the root.)
    if (!uri->hasUnsafePath()) {
        if (absolute != (!uri->pathComponents().empty() && uri->pathComponents().front() == "/")) {
            std::abort();
        }
        for (char c : uri->path()) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') {
                std::abort();
            }
        }
        if (hasDotSegment(uri->path())) {
            std::abort();
        }
        // A safe path's components are its segments.
        std::string joined;
        for (const auto& component : uri->pathComponents()) {
            if (component == "/") {
                continue;
            }
            if (component.find('/') != std::string::npos) {
                std::abort();
            }
            joined += "/" + component;
        }
        std::string collapsed;
        for (char c : uri->path()) {
            if (c == '/' && !collapsed.empty() && collapsed.back() == '/') {
                continue;
            }
            collapsed.push_back(c);
        }
        if (!collapsed.empty() && collapsed.back() == '/') {
            collapsed.pop_back();
        }
        if (!absolute && !collapsed.empty()) {
            collapsed.insert(collapsed.begin(), '/');
        }
        if (joined != collapsed) {
            std::abort();
        }
    }
    if (ZLTHURI::isDeviceHashname(uri->host()) && uri->host().size() != 64) {
        std::abort();
    }
    // The same text parses the same way again.
    auto again = ZLTHURI::parseString(text);
    if (!again || again->host() != uri->host() || again->path() != uri->path()
        || again->parameters() != uri->parameters() || again->query() != uri->query()) {
        std::abort();
    }
    return 0;
}
