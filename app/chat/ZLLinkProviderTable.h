#pragma once

#include "events/ZLEventSource.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which services' links are previewed and how: each row is a pattern that
// must match a whole link (case-insensitively) and a target, an oEmbed
// endpoint URL, "direct" (the link itself is fetched and its document read)
// or "opengraph" (the link's page is read for OpenGraph tags). The first
// matching row wins. The table is data (resources/previews/providers.json,
// or a file given to zolan-node). Patterns are POSIX extended regular
// expressions:
//
//   {"providers": [{"pattern": "https?://(www\\.)?example\\.com/.*",
//                   "target": "https://example.com/oembed"}, ...]}
class ZLLinkProviderTable
{
public:
    static constexpr const char* kDirect = "direct";
    static constexpr const char* kOpenGraph = "opengraph";
    // Longer links match no row.
    static constexpr std::size_t kMaxLinkBytes = 2048;

    struct Row
    {
        std::string pattern;
        std::string target;
        // A compiled regex_t (freed with the row).
        std::shared_ptr<void> expression;
    };

    // Rows whose pattern does not compile are logged ("error creating regex
    // {}") and left out; an unreadable or malformed document gives nothing.
    static std::optional<ZLLinkProviderTable> fromJSON(std::string_view text, const ZLEventSource* events = nullptr);
    static std::optional<ZLLinkProviderTable> fromFile(
        const std::filesystem::path& path, const ZLEventSource* events = nullptr);

    // The target of the first row matching the whole link.
    std::optional<std::string> targetFor(std::string_view link) const;

    std::size_t size() const { return m_rows.size(); }

private:
    std::vector<Row> m_rows;
};
