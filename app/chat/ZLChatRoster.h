#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// A chat's roster: "*" (what the chat does with devices it does not list:
// "invited" open, "block" closed) and each device hashname with its join id
// or "invited" / "block".
class ZLChatRoster
{
public:
    using Entries = std::map<std::string, std::string>;

    // The digest both sides compute independently: entries ordered by value
    // and, for equal values, by key (byte order), each written "key,value",
    // joined with ",", murmur-digested (8 hex digits).
    static std::string digest(const Entries& entries);
    // The text that is digested (for tests and logs).
    static std::string digestText(const Entries& entries);

    // The entries of a roster document (the inner JSON of a roster
    // response): every key except the response's own ("path", "status",
    // "content-length", "content-type"). Nothing when any entry is not a
    // valid key and value or "*" is missing; `reason` says why.
    static std::optional<Entries> parse(const nlohmann::json& document, std::string* reason);
};
