#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ZLNotificationCenter;

// A parsed "thtp:" or "thchat:" text (and, generically, any URI with a
// scheme). Our own parser: the usual URL classes refuse a host of 64 hex
// digits, and only a few shapes matter here:
//   thtp://HOST/PATH?QUERY   host kept exactly as written (callers check it
//                            with isDeviceHashname), path percent-decoded
//   thchat:ID@HOST?k=v&...   parameters "identifier", "host" and each pair
// Other schemes get the parameters of their ";" parameter string.
//
// Malformed text (no scheme, a bad percent escape, anything but printable
// ASCII, more than kMaxLength bytes) parses to nothing.
class ZLTHURI
{
public:
    static constexpr std::size_t kMaxLength = 8 * 1024;

    // Posts the parsed fields as a debug event (class "ZLTHURI") when a
    // center is given.
    static std::optional<ZLTHURI> parseString(std::string_view text, ZLNotificationCenter* events = nullptr);

    // 64 lowercase hex digits: the only host a thtp URL may name.
    static bool isDeviceHashname(std::string_view host);

    // Lower-cased.
    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    // Percent-decoded.
    const std::string& path() const { return m_path; }
    // As written, escapes included.
    const std::string& rawPath() const { return m_rawPath; }
    // "/" first for an absolute path, then each non-empty segment decoded;
    // an encoded "/" stays inside its segment.
    const std::vector<std::string>& pathComponents() const { return m_pathComponents; }
    // As written (not decoded), without the "?".
    const std::string& query() const { return m_query; }
    bool hasQuery() const { return m_hasQuery; }
    const std::map<std::string, std::string>& parameters() const { return m_parameters; }

    // Whether the path could reach outside the folder a server maps it to,
    // or means different things to different readers: a control character
    // (NUL included) or a backslash once decoded, a "." or ".." segment
    // (also when written as escapes), or an encoded "/".
    bool hasUnsafePath() const;

private:
    ZLTHURI() = default;

    std::string m_scheme;
    std::string m_host;
    std::string m_path;
    std::string m_rawPath;
    std::vector<std::string> m_pathComponents;
    std::string m_query;
    bool m_hasQuery = false;
    std::map<std::string, std::string> m_parameters;
};
