#pragma once

#include "THPacketHeader.h"
#include "runtime/THBytes.h"

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

class CLCLogger;
class THPath;

// The one message unit of the telehash layer:
//   2-byte big-endian header length L | L bytes of header | body.
// L = 0 is a line packet (or a body-only inner packet), L = 1 an open packet
// whose single header byte (the cipher set id) stays the first body byte,
// L >= 2 a JSON object header.
class THPacket
{
public:
    static constexpr std::size_t maxHeaderLength = 65535;

    // An empty packet: an empty JSON object, no body, jsonLength 0.
    THPacket();
    // A packet whose header is `json` (expected to be an object).
    explicit THPacket(nlohmann::json json);

    // Parses a datagram or a decrypted inner packet. Never throws; every
    // refusal is logged and answered with nothing.
    static std::optional<THPacket> packetData(CLCLogger& logger, THByteView data);
    // The same, taking over `data`'s storage for the body instead of copying
    // it (datagrams and decrypted inner packets are not needed afterwards).
    static std::optional<THPacket> packetData(CLCLogger& logger, THBytes&& data);

    // The packet's bytes. Refuses (logs, returns nothing) a header too long
    // for the 16-bit length field instead of writing a wrapped length.
    std::optional<THBytes> encode(CLCLogger& logger) const;
    // The same bytes appended to `out` (a buffer reused from packet to
    // packet); on refusal `out` is left as it was.
    bool encodeInto(CLCLogger& logger, THBytes& out) const;

    bool hasJson() const { return m_header.present(); }
    // The header as a JSON object; a packet without one reads as an empty
    // object here, and writing to it gives it one. The channel path reads
    // and writes fields through header() instead, which does not build an
    // object for a small flat header.
    nlohmann::json& json() { return m_header.json(); }
    const nlohmann::json& json() const { return m_header.json(); }
    void setJson(std::optional<nlohmann::json> json);

    THPacketHeader& header() { return m_header; }
    const THPacketHeader& header() const { return m_header; }

    const THBytes& body() const { return m_body; }
    THBytes& body() { return m_body; }
    void setBody(THBytes body) { m_body = std::move(body); }

    std::uint16_t jsonLength() const { return m_jsonLength; }
    void setJsonLength(std::uint16_t length) { m_jsonLength = length; }

    const std::shared_ptr<THPath>& returnPath() const { return m_returnPath; }
    void setReturnPath(std::shared_ptr<THPath> path) { m_returnPath = std::move(path); }

private:
    // Checks the length field and parses the header into `packet`; the
    // offset where the body starts, or nothing (logged) for a refused packet.
    static std::optional<std::size_t> parseHeader(CLCLogger& logger, THByteView data, THPacket& packet);

    THPacketHeader m_header;
    THBytes m_body;
    std::uint16_t m_jsonLength = 0;
    std::shared_ptr<THPath> m_returnPath;
};
