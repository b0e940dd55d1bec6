#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

// The text the debug window shows for an application packet:
// "HEADER:\n<headers>\nJSON\n<json>\nBODY LEN <n>". A developer reading it
// (or a user pasting it into a report) sees the shape of the traffic, never
// what was said: values under the keys that carry a person's words or names
// are replaced by "<N bytes>" wherever they occur, and the body is only
// counted (it may be a picture, a file or a profile).
class ZLDebugPacketText
{
public:
    static std::string describe(const nlohmann::json& headers, const nlohmann::json& json, std::size_t bodyLength);
    // A copy of `value` with every personal value replaced by its size.
    static nlohmann::json redacted(const nlohmann::json& value);
    static bool isPersonalKey(const std::string& key);
};
