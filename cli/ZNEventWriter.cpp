/*
 * Turns events, errors and command results into lines of JSON on one stream. The other writers end
 * in event(), which merges the members, dumps them without indentation so that the newline is the
 * only separator, then writes and flushes.
 */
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

void ZNEventWriter::peerError(const std::string& message, const std::string& source)
{
    nlohmann::json members { { "message", message } };
    if (!source.empty()) {
        members["source"] = source;
    }
    event("error", members);
}

std::string ZNEventWriter::peerText(std::string_view text)
{
    if (text.size() <= kMaxPeerText) {
        return std::string(text);
    }
    // The text is longer than 200 bytes here, so text[200], the first byte dropped, exists. If a
    // three-byte character fills bytes 199 to 201, the cut moves from 200 to 199 and the whole
    // character goes.
    std::size_t cut = kMaxPeerText;
    // Never split a UTF-8 sequence: back up over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "...";
}

void ZNEventWriter::result(const nlohmann::json& id, bool ok, const std::string& error, const nlohmann::json& members)
{
    if (id.is_null()) {
        return;
    }
    // "id" and "ok" are set after the copy, so members of the same name cannot replace them.
    nlohmann::json answer = members.is_object() ? members : nlohmann::json::object();
    answer["id"] = id;
    answer["ok"] = ok;
    if (!ok) {
        answer["error"] = error;
    }
    event("result", answer);
}
