#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The checks every identifier a peer sends goes through before it names a
// session, a file, a path or a message.
class ZLChatIdentifiers
{
public:
    // "C@H": 8 lowercase hex digits, "@", a 64-digit device hashname.
    static bool isFullChatIdentifier(std::string_view text);
    // 8 lowercase hex digits.
    static bool isChatIdentifier(std::string_view text);
    // 64 lowercase hex digits.
    static bool isDeviceHashname(std::string_view text);
    // "digest,counter": 8 to 32 lowercase hex digits, ",", an optional "-"
    // and 1 to 10 decimal digits (chains that run past 0 go negative).
    static bool isMessageID(std::string_view text);
    // A roster key: "*" or a device hashname.
    static bool isRosterKey(std::string_view text);
    // A roster value: "invited", "invite", "block" or a join (message) id.
    static bool isRosterValue(std::string_view text);
    // A single plain file name: not empty, no "/" or "\", no NUL or other
    // control character, not "." or "..", at most 255 bytes.
    static bool isPlainFileName(std::string_view name);
    // Percent-decodes a path component; nothing for a bad escape.
    static std::optional<std::string> percentDecode(std::string_view text);
};
