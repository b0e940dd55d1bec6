#include "ZLDebugPacketText.h"

#include <array>
#include <fmt/format.h>
#include <string_view>

namespace {

// Message text and markup, typing and receipt texts, names of people and
// files, link previews' titles and descriptions.
constexpr std::array<std::string_view, 13> kPersonalKeys = { "text", "html", "nickname", "firstname", "lastname",
    "name", "alias", "displayName", "filename", "title", "description", "message", "profile" };

std::string sizeOf(const nlohmann::json& value)
{
    std::size_t size = value.is_string() ? value.get_ref<const std::string&>().size() : value.dump().size();
    return fmt::format("<{} bytes>", size);
}

} // namespace

bool ZLDebugPacketText::isPersonalKey(const std::string& key)
{
    for (auto personal : kPersonalKeys) {
        if (key == personal) {
            return true;
        }
    }
    return false;
}

nlohmann::json ZLDebugPacketText::redacted(const nlohmann::json& value)
{
    if (value.is_object()) {
        nlohmann::json result = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            result[it.key()] = isPersonalKey(it.key()) ? nlohmann::json(sizeOf(it.value())) : redacted(it.value());
        }
        return result;
    }
    if (value.is_array()) {
        nlohmann::json result = nlohmann::json::array();
        for (const auto& element : value) {
            result.push_back(redacted(element));
        }
        return result;
    }
    return value;
}

std::string ZLDebugPacketText::describe(
    const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength)
{
    // A peer's text may be any bytes: replace what is not UTF-8 rather than
    // fail to show the packet.
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    return fmt::format("HEADER:\n{}\nJSON\n{}\nBODY LEN {}", redacted(headers).dump(2, ' ', false, replace),
        redacted(json).dump(2, ' ', false, replace), bodyLength);
}
