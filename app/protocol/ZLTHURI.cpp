/*
 * Splits a URI text into scheme, host, path, query and parameters, and judges whether the path is
 * fit to be requested. Character and escape checks run over the whole text first, so the later
 * steps can cut and decode without handling bad input. Splitting comes before decoding throughout,
 * which keeps an escaped separator from acting as a real one. The raw path is kept beside the
 * decoded one because the path check needs both.
 */
#include "ZLTHURI.h"

#include "THHex.h"
#include "events/ZLEventSource.h"
#include "log/CLCLogBudget.h"

#include <fmt/format.h>

namespace {

bool isAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Only printable ASCII: a URI has no other characters of its own (anything
// else is written as escapes), and a space or line break inside one is a
// sign of text that was never a URI.
bool allPrintable(std::string_view text)
{
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            return false;
        }
    }
    return true;
}

// Every "%" followed by two hex digits.
bool escapesWellFormed(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            continue;
        }
        // Both digits must lie inside the text: for "%4" the size is 2 and 0 + 2 reaches it, so it
        // is refused, while "%41" passes.
        if (i + 2 >= text.size()) {
            return false;
        }
        if (hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) {
            return false;
        }
        // Together with the loop's own step this moves past both digits.
        i += 2;
    }
    return true;
}

// Decodes escapes; the text was checked by escapesWellFormed.
std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            // For "%2F" this is 2 * 16 + 15 = 47, the code of "/". Decoding is done once, so
            // "%2541" becomes "%41" and not "A".
            out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Empty pieces are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result always has a first element. The pieces are views and last only as long as the text
// behind them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// "k=v&k2=v2": each piece that is exactly one key and one value, decoded.
void addPairs(std::string_view text, std::map<std::string, std::string>& parameters)
{
    for (auto piece : split(text, '&')) {
        auto parts = split(piece, '=');
        // "flag" has one part and "a=b=c" three, so both are skipped. Splitting precedes decoding,
        // so a value may contain "=" or "&" written as escapes. A repeated key keeps its last
        // value.
        if (parts.size() == 2) {
            parameters[percentDecode(parts[0])] = percentDecode(parts[1]);
        }
    }
}

} // namespace

// Upper-case digits are refused rather than converted, so one device has just one accepted
// spelling and hosts can be compared as plain text.
bool ZLTHURI::isDeviceHashname(std::string_view host)
{
    if (host.size() != 64) {
        return false;
    }
    for (char c : host) {
        if (!isDigit(c) && !(c >= 'a' && c <= 'f')) {
            return false;
        }
    }
    return true;
}

std::optional<ZLTHURI> ZLTHURI::parseString(std::string_view text, ZLNotificationCenter* center)
{
    if (text.size() > kMaxLength || !allPrintable(text) || !escapesWellFormed(text)) {
        return std::nullopt;
    }
    const std::size_t colon = text.find(':');
    // Finding a colon also proves the text is not empty, which makes reading its first character
    // valid.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) {
        return std::nullopt;
    }
    ZLTHURI uri;
    for (char c : text.substr(0, colon)) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        uri.m_scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }

    std::string_view rest = text.substr(colon + 1);
    // The fragment is the reader's business, never sent: drop it.
    rest = rest.substr(0, rest.find('#'));
    std::string_view beforeQuery = rest;
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        beforeQuery = rest.substr(0, question);
        uri.m_query = std::string(rest.substr(question + 1));
        uri.m_hasQuery = true;
    }

    if (uri.m_scheme == "thchat") {
        // "ID@HOST" names a chat and its host device; neither is a path.
        auto pieces = split(beforeQuery, '@');
        // The identifier is stored as written, without decoding; pieces after a second "@" are
        // ignored.
        uri.m_parameters["identifier"] = std::string(pieces[0]);
        if (pieces.size() > 1) {
            uri.m_parameters["host"] = std::string(pieces[1]);
        }
        if (uri.m_hasQuery) {
            // Runs after the two assignments above, so a query pair named "identifier" or "host"
            // replaces the value from the front part. The host is read from the parameters
            // afterwards and follows that.
            addPairs(uri.m_query, uri.m_parameters);
        }
        uri.m_host = uri.m_parameters.count("host") ? uri.m_parameters["host"] : std::string();
    } else {
        std::string_view path = beforeQuery;
        if (beforeQuery.substr(0, 2) == "//") {
            std::string_view authority = beforeQuery.substr(2);
            const std::size_t slash = authority.find('/');
            // For "//HOST/a/b;x=1" the host is "HOST" and the path starts at the slash,
            // "/a/b;x=1"; the next step turns that into path "/a/b" and parameter x = 1. Without a
            // slash the path is empty.
            path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
            // Kept as written, user or port included: a host that is not a
            // bare hashname fails isDeviceHashname, which is all callers ask.
            uri.m_host = std::string(authority.substr(0, slash));
        }
        if (auto semicolon = path.find(';'); semicolon != std::string_view::npos) {
            addPairs(path.substr(semicolon + 1), uri.m_parameters);
            path = path.substr(0, semicolon);
        }
        uri.m_rawPath = std::string(path);
        uri.m_path = percentDecode(path);
        if (!path.empty() && path.front() == '/') {
            uri.m_pathComponents.push_back("/");
        }
        for (auto segment : split(path, '/')) {
            if (!segment.empty()) {
                // Decoded segment by segment: "/a%2Fb" gives the components "/" and "a/b", whereas
                // the decoded path reads "/a/b".
                uri.m_pathComponents.push_back(percentDecode(segment));
            }
        }
        // A host in the authority wins; the "host" parameter only fills in when there is none.
        if (uri.m_host.empty()) {
            if (auto host = uri.m_parameters.find("host"); host != uri.m_parameters.end()) {
                uri.m_host = host->second;
            }
        }
    }

    if (center) {
        std::string parameters;
        for (const auto& [key, value] : uri.m_parameters) {
            parameters += fmt::format("{}{}={}", parameters.empty() ? "" : ", ", key, value);
        }
        std::string components;
        for (const auto& component : uri.m_pathComponents) {
            components += (components.empty() ? "" : ", ") + component;
        }
        ZLEventSource events(*center, "ZLTHURI", nullptr);
        events.methodCall("parseString");
        // Each field is cut to 200 before logging, since the text may be up to kMaxLength bytes
        // long.
        events.debug("parseString", "scheme: {} host: {} path: {} components: {} query: {} parameters: {}",
            CLCLogBudget::cut(uri.m_scheme, 200), CLCLogBudget::cut(uri.m_host, 200),
            CLCLogBudget::cut(uri.m_path, 200), CLCLogBudget::cut(components, 200), CLCLogBudget::cut(uri.m_query, 200),
            CLCLogBudget::cut(parameters, 200));
    }
    return uri;
}

bool ZLTHURI::hasUnsafePath() const
{
    for (char c : m_path) {
        // The conversion matters where char is signed: a decoded byte such as 0xC3 would be
        // negative there, and every non-ASCII name would count as a control character.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '\\') {
            return true;
        }
    }
    // Segments of the decoded path: "%2e%2e" is ".." to whoever decodes.
    for (auto segment : split(m_path, '/')) {
        if (segment == "." || segment == "..") {
            return true;
        }
    }
    // This has to look at the raw path, because once decoded an escaped "/" can't be told from a
    // real one. Writing the bound as i + 2 avoids the wrap-around that size() - 2 would give for a
    // path shorter than two characters.
    for (std::size_t i = 0; i + 2 < m_rawPath.size(); ++i) {
        if (m_rawPath[i] == '%' && m_rawPath[i + 1] == '2' && (m_rawPath[i + 2] == 'f' || m_rawPath[i + 2] == 'F')) {
            return true;
        }
    }
    return false;
}
