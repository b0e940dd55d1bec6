#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

// Writes events as one JSON object per line and flushes each, so a script
// reading the node's standard output sees every event as it happens.
class ZNEventWriter
{
public:
    explicit ZNEventWriter(std::FILE* out = stdout);

    // `event` gets "event": name in front of the given members.
    void event(const std::string& name, const nlohmann::json& members = nlohmann::json::object());
    void error(const std::string& message);
    // Answers a command: nothing when it carried no "id".
    void result(const nlohmann::json& id, bool ok, const std::string& error = {},
        const nlohmann::json& members = nlohmann::json::object());

private:
    std::FILE* m_out;
};
