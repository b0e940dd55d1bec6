// A seed-group file: a JSON object of hashname -> identity description,
// checked entry by entry as the database controller loads it.
#include "storage/ZLSeedPeer.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto seeds = nlohmann::json::parse(data, data + size, nullptr, false);
    if (seeds.is_discarded() || !seeds.is_object()) {
        return 0;
    }
    for (const auto& [hashname, description] : seeds.items()) {
        std::string error;
        std::vector<std::string> notes;
        auto seed = ZLSeedPeer::parse(hashname, description, &error, &notes);
        if (seed && seed->hashname != hashname) {
            __builtin_trap();
        }
    }
    return 0;
}
