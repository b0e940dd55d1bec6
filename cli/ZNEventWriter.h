#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Writes events as one JSON object per line and flushes each, so a script
// reading the node's standard output sees every event as it happens.
class ZNEventWriter
{
public:
    explicit ZNEventWriter(std::FILE* out = stdout);

    // `event` gets "event": name in front of the given members.
    void event(const std::string& name, const nlohmann::json& members = nlohmann::json::object());
    void error(const std::string& message);
    // An error a peer caused: {"event":"error","message","source"?}. Any peer
    // text inside `message` must have gone through peerText first.
    void peerError(const std::string& message, const std::string& source = {});

    // Longest peer-supplied text printed as it is.
    static constexpr std::size_t kMaxPeerText = 200;
    // A peer's text cut to kMaxPeerText bytes ("..." marks a cut), so a peer
    // cannot flood the event stream through an error message.
    static std::string peerText(std::string_view text);
    // Answers a command: nothing when it carried no "id".
    void result(const nlohmann::json& id, bool ok, const std::string& error = {},
        const nlohmann::json& members = nlohmann::json::object());

private:
    std::FILE* m_out;
};
