// The keychain item's content: whatever another program (or damage) left in
// the item must decode to a complete identity or be refused, never crash.
#include "storage/ZLIdentityDocument.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto document = ZLIdentityDocument::decode(text, &error);
    if (document) {
        // What was accepted survives a round trip unchanged.
        auto again = ZLIdentityDocument::decode(document->encode());
        if (!again || again->databasePassphrase != document->databasePassphrase
            || again->publicKey != document->publicKey || again->privateKey != document->privateKey
            || again->devices != document->devices) {
            __builtin_trap();
        }
    }
    return 0;
}
