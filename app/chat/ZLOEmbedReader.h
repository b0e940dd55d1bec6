#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

// The plain fields of an oEmbed answer (or any JSON document a provider
// returns): "title", "description", "author_name", "provider_name", "type"
// and "thumbnail_url" as texts, and "width", "height", "thumbnail_width",
// "thumbnail_height" as non-negative integers. Never "html" or any other
// field: a provider's markup would run in our page. A thumbnail URL must be
// http or https. Nothing (null) when the body is not a JSON object or holds
// none of the fields.
class ZLOEmbedReader
{
public:
    static constexpr std::size_t kMaxDocumentBytes = 1024 * 1024;
    static constexpr std::size_t kMaxTextBytes = 2048;

    static nlohmann::json read(std::string_view body);
};
