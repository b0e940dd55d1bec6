// thtp URLs between the core and the transcript page: the page hands back
// whatever its links and pictures say. Whatever the text, the two forms
// convert without failing loudly, a converted URL names a 64-digit device,
// and converting back and forth is stable.

#include "chat/ZLTHTPPageURL.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto core = ZLTHTPPageURL::forCore(text);
    auto page = ZLTHTPPageURL::forPage(text);
    if (core.has_value() != page.has_value()) {
        std::abort();
    }
    if (!core) {
        return 0;
    }
    // "thtp://" and a 64-digit host, then a path, query or nothing.
    if (core->size() < 7 + 64 || (core->size() > 71 && std::string("/?#").find((*core)[71]) == std::string::npos)) {
        std::abort();
    }
    if (ZLTHTPPageURL::forCore(*page) != core || ZLTHTPPageURL::forPage(*core) != page) {
        std::abort();
    }
    return 0;
}
