// Web pages read for OpenGraph tags. Whatever the page, reading ends, and
// every key and value is clean UTF-8 of bounded length that serialises as
// JSON.

#include "chat/ZLOpenGraphReader.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string page(reinterpret_cast<const char*>(data), size);
    auto tags = ZLOpenGraphReader::read(page);
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] : tags) {
        if (key.size() > ZLOpenGraphReader::kMaxValueBytes || value.size() > ZLOpenGraphReader::kMaxValueBytes) {
            std::abort();
        }
        out[key] = value;
    }
    (void)out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return 0;
}
