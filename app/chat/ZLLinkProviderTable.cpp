/*
 * Loads a table of link patterns from JSON and finds the target for a link. Text from a file or a
 * caller goes through one parser, which compiles each usable row once and keeps the rows in
 * document order. A lookup then runs those compiled expressions in turn until one covers the link
 * from its first byte to its last. A bad row costs only itself, while a bad document yields no
 * table at all.
 */
#include "ZLLinkProviderTable.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex.h>

namespace {

constexpr std::size_t kMaxTableBytes = 1024 * 1024;
constexpr std::size_t kMaxPatternBytes = 1024;

} // namespace

std::optional<ZLLinkProviderTable> ZLLinkProviderTable::fromJSON(std::string_view text, const ZLEventSource* events)
{
    if (text.size() > kMaxTableBytes) {
        return std::nullopt;
    }
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so the
    // next check covers it too.
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("providers") || !document["providers"].is_array()) {
        return std::nullopt;
    }
    ZLLinkProviderTable table;
    for (const auto& entry : document["providers"]) {
        if (!entry.is_object() || !entry.contains("pattern") || !entry["pattern"].is_string()
            || !entry.contains("target") || !entry["target"].is_string()) {
            continue;
        }
        Row row;
        row.pattern = entry["pattern"].get<std::string>();
        row.target = entry["target"].get<std::string>();
        if (row.pattern.size() > kMaxPatternBytes) {
            if (events) {
                events->error("init", "error creating regex {}", row.pattern.substr(0, 200));
            }
            continue;
        }
        auto* compiled = new regex_t;
        // regcomp reads a C string and would stop at an embedded NUL, compiling only the front of
        // the pattern.
        if (row.pattern.find('\0') != std::string::npos
            || regcomp(compiled, row.pattern.c_str(), REG_EXTENDED | REG_ICASE) != 0) {
            delete compiled;
            if (events) {
                events->error("init", "error creating regex {}", row.pattern);
            }
            continue;
        }
        // Copies of a row share one compiled expression. The deleter must call regfree before
        // delete, as regfree releases what regcomp allocated inside the struct.
        row.expression = std::shared_ptr<void>(compiled, [](void* expression) {
            regfree(static_cast<regex_t*>(expression));
            delete static_cast<regex_t*>(expression);
        });
        table.m_rows.push_back(std::move(row));
    }
    return table;
}

std::optional<ZLLinkProviderTable> ZLLinkProviderTable::fromFile(
    const std::filesystem::path& path, const ZLEventSource* events)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // One byte more than the limit is asked for, so an oversized file fails the size check in
    // fromJSON instead of being parsed as a cut-off document.
    std::string text(kMaxTableBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return fromJSON(text, events);
}

std::optional<std::string> ZLLinkProviderTable::targetFor(std::string_view link) const
{
    if (link.size() > kMaxLinkBytes) {
        return std::nullopt;
    }
    // The whole link must be one match: a row naming a service does not
    // apply to a text that merely contains its address.
    std::string text(link);
    // regexec also stops at a NUL, so a link holding one would be judged by its front part alone.
    if (text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    for (const auto& row : m_rows) {
        regmatch_t match;
        auto* expression = static_cast<const regex_t*>(row.expression.get());
        // POSIX matching reports the longest match at the leftmost position, so "a|ab" on "ab"
        // gives 0 to 2 and passes, while "b" gives 1 to 2 and fails.
        if (regexec(expression, text.c_str(), 1, &match, 0) == 0 && match.rm_so == 0
            && static_cast<std::size_t>(match.rm_eo) == text.size()) {
            return row.target;
        }
    }
    return std::nullopt;
}
