#include "THPacket.h"

#include "log/CLCLogger.h"

#include <algorithm>

THPacket::THPacket() = default;

THPacket::THPacket(nlohmann::json json)
    : m_header(std::move(json))
{
}

void THPacket::setJson(std::optional<nlohmann::json> json)
{
    m_header.setJson(std::move(json));
}

std::optional<THPacket> THPacket::packetData(CLCLogger& logger, THByteView data)
{
    THPacket packet;
    auto bodyStart = parseHeader(logger, data, packet);
    if (!bodyStart) {
        return std::nullopt;
    }
    packet.m_body.assign(data.begin() + static_cast<std::ptrdiff_t>(*bodyStart), data.end());
    return packet;
}

std::optional<THPacket> THPacket::packetData(CLCLogger& logger, THBytes&& data)
{
    THPacket packet;
    auto bodyStart = parseHeader(logger, data, packet);
    if (!bodyStart) {
        return std::nullopt;
    }
    // Sliding the body down over the header is cheaper than a new buffer.
    data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(*bodyStart));
    packet.m_body = std::move(data);
    return packet;
}

std::optional<std::size_t> THPacket::parseHeader(CLCLogger& logger, THByteView data, THPacket& packet)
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

    packet.m_header = THPacketHeader::absent();
    if (headerLength >= 2) {
        auto header = data.subspan(2, headerLength);
        if (auto flat = THPacketHeader::readFlat(header)) {
            packet.m_header = std::move(*flat);
            packet.m_jsonLength = static_cast<std::uint16_t>(headerLength);
            return 2 + headerLength;
        }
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
        packet.m_header = THPacketHeader(std::move(parsed));
    }
    packet.m_jsonLength = static_cast<std::uint16_t>(headerLength);
    return headerLength == 1 ? 2 : 2 + headerLength;
}

std::optional<THBytes> THPacket::encode(CLCLogger& logger) const
{
    THBytes out;
    // Room for a typical channel header, so the common case allocates once.
    out.reserve(2 + 96 + m_body.size());
    if (!encodeInto(logger, out)) {
        return std::nullopt;
    }
    return out;
}

bool THPacket::encodeInto(CLCLogger& logger, THBytes& out) const
{
    const std::size_t start = out.size();
    out.resize(start + 2);
    m_header.appendTo(out);
    std::size_t length = out.size() - start - 2;
    if (length == 0 && m_jsonLength == 1) {
        // jsonLength only marks an open (1) when there is no JSON to write.
        // The length field must always match the header bytes that follow,
        // or a parsed packet re-encoded with compact JSON would be corrupt.
        length = 1;
    }
    if (length > maxHeaderLength) {
        CLCLog(logger, CLCLevel::Error, "Refusing to encode a packet with a {} byte header", length);
        out.resize(start);
        return false;
    }
    out[start] = static_cast<std::uint8_t>(length >> 8);
    out[start + 1] = static_cast<std::uint8_t>(length & 0xff);
    out.insert(out.end(), m_body.begin(), m_body.end());
    return true;
}
