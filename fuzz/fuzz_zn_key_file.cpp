// zolan-node's identity file (--identity): the JSON text with one private
// key per cipher set and the description that must match them. Whatever is
// accepted must describe itself consistently and survive being written out
// and read back.
#include "THIdentity.h"
#include "ZNDescription.h"
#include "ZNKeyFile.h"
#include "cipher/THCipherSet.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string error;
    ZNCipherSets keys = ZNKeyFile::parse(text, "input", error);
    if (keys.empty()) {
        if (error.empty()) {
            __builtin_trap(); // a refusal always says why
        }
        return 0;
    }
    for (const auto& [csid, set] : keys) {
        if (!set || !set->hasPrivateKey() || set->identifier() != csid) {
            __builtin_trap();
        }
    }
    nlohmann::json description = ZNDescription::describe(keys);
    if (description["hashname"] != THIdentity::hashnameForParts(description["parts"].get<THParts>())) {
        __builtin_trap();
    }
    std::string again;
    ZNCipherSets reread = ZNKeyFile::parse(ZNKeyFile::fileJson(keys).dump(), "written", again);
    if (reread.size() != keys.size() || ZNDescription::describe(reread) != description) {
        __builtin_trap();
    }
    return 0;
}
