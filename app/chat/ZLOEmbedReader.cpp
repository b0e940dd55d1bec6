/*
 * Reduces a provider's JSON answer to a small object of known fields. read() parses the body
 * without exceptions, copies only the names listed in the two tables plus the thumbnail URL, and
 * skips a field whose type or value does not fit instead of failing the whole answer. Texts pass
 * through ZLPreviewText::clean() before they are stored.
 */
#include "ZLOEmbedReader.h"

#include "ZLPreviewText.h"

#include <array>
#include <cctype>
#include <charconv>

namespace {

constexpr std::array<const char*, 5> kTextFields { "title", "description", "author_name", "provider_name", "type" };
constexpr std::array<const char*, 4> kSizeFields { "width", "height", "thumbnail_width", "thumbnail_height" };
constexpr std::int64_t kMaxSize = 100000;

bool isWebURL(const std::string& url)
{
    auto lower = [&](std::size_t n) {
        std::string head = url.substr(0, n);
        for (auto& c : head) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return head;
    };
    return lower(7) == "http://" || lower(8) == "https://";
}

// Providers write sizes as numbers or as digit texts.
std::optional<std::int64_t> size(const nlohmann::json& value)
{
    if (value.is_number_unsigned() || value.is_number_integer()) {
        // An unsigned value too large for int64_t turns negative here and is then refused by the
        // range check.
        auto number = value.get<std::int64_t>();
        return number >= 0 && number <= kMaxSize ? std::optional(number) : std::nullopt;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::int64_t number = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole text must be digits: "480" gives 480, but "480px" stops before the end and is
        // refused. An overflowing number sets error, and "-5" parses but fails the range check.
        if (error == std::errc() && end == text.data() + text.size() && !text.empty() && number >= 0
            && number <= kMaxSize) {
            return number;
        }
    }
    return std::nullopt;
}

} // namespace

nlohmann::json ZLOEmbedReader::read(std::string_view body)
{
    if (body.size() > kMaxDocumentBytes) {
        return nullptr;
    }
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in null below.
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (!document.is_object()) {
        return nullptr;
    }
    nlohmann::json fields = nlohmann::json::object();
    for (const char* name : kTextFields) {
        auto found = document.find(name);
        if (found != document.end() && found->is_string()) {
            auto text = ZLPreviewText::clean(found->get_ref<const std::string&>(), kMaxTextBytes);
            if (!text.empty()) {
                fields[name] = text;
            }
        }
    }
    for (const char* name : kSizeFields) {
        auto found = document.find(name);
        if (found != document.end()) {
            if (auto number = size(*found)) {
                fields[name] = *number;
            }
        }
    }
    auto thumbnail = document.find("thumbnail_url");
    if (thumbnail != document.end() && thumbnail->is_string()) {
        auto url = ZLPreviewText::clean(thumbnail->get_ref<const std::string&>(), kMaxTextBytes);
        // The scheme is tested on the cleaned text, so the string that was checked is exactly the
        // one stored.
        if (isWebURL(url)) {
            fields["thumbnail_url"] = url;
        }
    }
    if (fields.empty()) {
        return nullptr;
    }
    return fields;
}
