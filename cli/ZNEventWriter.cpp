#include "ZNEventWriter.h"

ZNEventWriter::ZNEventWriter(std::FILE* out)
    : m_out(out)
{
}

void ZNEventWriter::event(const std::string& name, const nlohmann::json& members)
{
    nlohmann::json line = nlohmann::json::object();
    line["event"] = name;
    if (members.is_object()) {
        for (const auto& [key, value] : members.items()) {
            line[key] = value;
        }
    }
    // Peer-supplied texts are not trusted to be valid UTF-8: replace bad
    // bytes instead of throwing out of the event loop.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), m_out);
    std::fflush(m_out);
}

void ZNEventWriter::error(const std::string& message)
{
    event("error", { { "message", message } });
}

void ZNEventWriter::result(const nlohmann::json& id, bool ok, const std::string& error, const nlohmann::json& members)
{
    if (id.is_null()) {
        return;
    }
    nlohmann::json answer = members.is_object() ? members : nlohmann::json::object();
    answer["id"] = id;
    answer["ok"] = ok;
    if (!ok) {
        answer["error"] = error;
    }
    event("result", answer);
}
