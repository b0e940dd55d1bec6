#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// Type-checked reading of a command's members: a member of another JSON
// type reads as absent, so every command refuses it the same way.
class ZNCommandField
{
public:
    static std::optional<std::string> text(const nlohmann::json& command, const char* key)
    {
        auto it = command.find(key);
        if (it == command.end() || !it->is_string()) {
            return std::nullopt;
        }
        return it->get<std::string>();
    }
};
