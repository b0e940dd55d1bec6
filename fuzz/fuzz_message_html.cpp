// Message HTML from a peer. Whatever the markup, the sanitised tree is a
// well-formed tree of allowlisted elements, attributes and styles (checked
// by an independent reading of what the page may be handed), and the plain
// text reading never fails.

#include "chat/ZLMessageHTMLSanitizer.h"
#include "preview/ZLSafeTreeCheck.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const std::string kSender = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kChat = "0000002a@" + kSender;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string html(reinterpret_cast<const char*>(data), size);
    ZLMessageHTMLSanitizer sanitizer({ kChat, kSender });
    auto tree = sanitizer.sanitize(html);
    std::string why;
    const std::string prefix
        = "thtp://" + kSender.substr(0, 32) + "." + kSender.substr(32) + "/chat/" + kChat + "/attachments/";
    if (!ZLSafeTreeCheck::isSafeTree(tree, prefix, ZLMessageHTMLSanitizer::kMaxDepth, why)) {
        std::fprintf(stderr, "unsafe tree: %s\n", why.c_str());
        std::abort();
    }
    // The page gets the tree as JSON text: it must serialise strictly.
    (void)tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    (void)sanitizer.plainText(html);
    return 0;
}
