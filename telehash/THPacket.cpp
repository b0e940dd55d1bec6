#include "THPacket.h"

#include "log/CLCLogger.h"

#include <algorithm>

namespace {

const nlohmann::json& emptyObject()
{
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

} // namespace

THPacket::THPacket()
    : m_json(nlohmann::json::object())
{
}

THPacket::THPacket(nlohmann::json json)
    : m_json(std::move(json))
{
}

nlohmann::json& THPacket::json()
{
    if (!m_json) {
        m_json = nlohmann::json::object();
    }
    return *m_json;
}

const nlohmann::json& THPacket::json() const
{
    return m_json ? *m_json : emptyObject();
}

std::optional<THPacket> THPacket::packetData(CLCLogger& logger, THByteView data)
{
    if (data.empty() || (data.size() == 2 && data[0] == 0 && data[1] == 0)) {
        CLCLog(logger, CLCLevel::Debug, "ignoring a poke packet");
        return std::nullopt;
    }
    if (data.size() < 2) {
        CLCLog(logger, CLCLevel::Error, "Invalid JSON header length");
        return std::nullopt;
    }
    std::size_t headerLength = (std::size_t(data[0]) << 8) | data[1];
    if (headerLength + 2 > data.size()) {
        CLCLog(logger, CLCLevel::Error, "Invalid JSON header length");
        return std::nullopt;
    }

    THPacket packet;
    packet.m_json.reset();
    if (headerLength >= 2) {
        auto header = data.subspan(2, headerLength);
        // The JSON reader stops at a NUL byte as if the text ended there; a
        // raw NUL is never valid JSON, so refuse it rather than ignore what
        // follows it.
        if (std::find(header.begin(), header.end(), 0) != header.end()) {
            CLCLog(logger, CLCLevel::Error, "Something went wrong parsing: {}", "NUL byte in header");
            return std::nullopt;
        }
        // Non-throwing parse: a hostile header must never unwind the stack.
        nlohmann::json parsed = nlohmann::json::parse(header.begin(), header.end(), nullptr, false);
        if (parsed.is_discarded()) {
            CLCLog(logger, CLCLevel::Error, "Something went wrong parsing: {}", "invalid JSON text");
            return std::nullopt;
        }
        if (!parsed.is_object()) {
            CLCLog(logger, CLCLevel::Error, "Something went wrong parsing: {}", "(null)");
            return std::nullopt;
        }
        packet.m_json = std::move(parsed);
    }
    packet.m_jsonLength = static_cast<std::uint16_t>(headerLength);
    std::size_t bodyStart = headerLength == 1 ? 2 : 2 + headerLength;
    packet.m_body.assign(data.begin() + static_cast<std::ptrdiff_t>(bodyStart), data.end());
    return packet;
}

std::optional<THBytes> THPacket::encode(CLCLogger& logger) const
{
    std::string header;
    if (m_json && m_json->is_object() && !m_json->empty()) {
        // Replace invalid UTF-8 rather than throw: headers built from peer
        // strings must not take the node down.
        header = m_json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // jsonLength only marks an open (1) when there is no JSON to write. The
    // length field must always match the header bytes that follow, or a
    // parsed packet re-encoded with compact JSON would be corrupt.
    std::size_t length = header.empty() ? (m_jsonLength == 1 ? 1 : 0) : header.size();
    if (length > maxHeaderLength) {
        CLCLog(logger, CLCLevel::Error, "Refusing to encode a packet with a {} byte header", length);
        return std::nullopt;
    }
    THBytes out;
    out.reserve(2 + header.size() + m_body.size());
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length & 0xff));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), m_body.begin(), m_body.end());
    return out;
}
