// oEmbed answers and documents from providers. Whatever the body, the
// result is nothing or an object of the plain fields only: texts that
// serialise strictly, sizes as non-negative integers, a thumbnail URL that
// is http or https, and never "html".

#include "chat/ZLOEmbedReader.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::set<std::string> texts { "title", "description", "author_name", "provider_name", "type" };
    static const std::set<std::string> sizes { "width", "height", "thumbnail_width", "thumbnail_height" };
    std::string body(reinterpret_cast<const char*>(data), size);
    auto fields = ZLOEmbedReader::read(body);
    if (fields.is_null()) {
        return 0;
    }
    if (!fields.is_object() || fields.empty()) {
        std::abort();
    }
    for (const auto& [key, value] : fields.items()) {
        if (texts.count(key)) {
            if (!value.is_string() || value.get<std::string>().size() > ZLOEmbedReader::kMaxTextBytes) {
                std::abort();
            }
        } else if (sizes.count(key)) {
            if (!value.is_number_integer() || value.get<std::int64_t>() < 0) {
                std::abort();
            }
        } else if (key == "thumbnail_url") {
            // The provider's scheme case stays; the reader compares it
            // case-insensitively.
            auto head = value.get<std::string>().substr(0, 8);
            for (auto& c : head) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (head.rfind("http://", 0) != 0 && head.rfind("https://", 0) != 0) {
                std::abort();
            }
        } else {
            std::abort();
        }
    }
    (void)fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    return 0;
}
