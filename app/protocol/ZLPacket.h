#pragma once

#include "THPacket.h"
#include "events/ZLPacketLogListener.h"
#include "runtime/THBytes.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

class THReliableChannel;
class ZLNotificationCenter;

// One application message on a reliable channel: an inner packet (2-byte
// big-endian JSON length, compact JSON object, body) carried as the bodies of
// one or more channel packets. The first chunk's header holds `headers` (and
// "sig"); later chunks hold only "type"; the last one also holds "end": true
// for "thtp" and "done": true for every other type. Chunks are 1000 bytes of
// the inner packet, the last one the remainder.
//
// Events go to the notification center given to the operations that report
// (nullptr: none), under the class name "ZLPacket".
class ZLPacket
{
public:
    static constexpr std::size_t kChunkSize = 1000;

    // headers {"type": "zolan"}, empty json, body and inner packet.
    ZLPacket();

    // A received first chunk, not decoded yet: headers = its JSON, signature
    // = its "sig" text, innerPacket = a copy of its body.
    static ZLPacket packetFromTHPacket(const THPacket& packet);

    // Parses innerPacket into json and body. False (with an error event)
    // when it is too short for its JSON length or the JSON is not an object.
    bool decode(ZLNotificationCenter* events = nullptr);
    // The same for an inner packet held as consecutive pieces (the chunk
    // bodies of a reassembly), which innerPacket then does not hold: the
    // body is gathered from them in one pass, never through a whole copy of
    // the inner packet, so a large body is copied once and held once.
    bool decodePieces(std::span<const THBytes> pieces, ZLNotificationCenter* events = nullptr);

    nlohmann::json& headers() { return m_headers; }
    const nlohmann::json& headers() const { return m_headers; }
    nlohmann::json& json() { return m_json; }
    const nlohmann::json& json() const { return m_json; }
    THBytes& body() { return m_body; }
    const THBytes& body() const { return m_body; }
    THBytes& innerPacket() { return m_innerPacket; }
    const THBytes& innerPacket() const { return m_innerPacket; }
    const std::optional<std::string>& signature() const { return m_signature; }
    void setSignature(std::optional<std::string> signature) { m_signature = std::move(signature); }

    // headers["type"] ("" when it is not a text).
    std::string type() const;
    void setType(const std::string& type);

    void appendDataToInnerPacket(THByteView data);
    void appendDataToBody(THByteView data);
    // The body parsed as a JSON object, or nothing.
    std::optional<nlohmann::json> dictionaryFromJSONBody() const;

    // The inner packet in wire form (JSON length, compact JSON, body);
    // nothing when the JSON text does not fit the 16-bit length.
    std::optional<THBytes> encodeInnerPacket() const;
    // The channel packets for this packet, in sending order (empty when the
    // inner packet cannot be encoded).
    std::vector<THPacket> thPacketize(ZLNotificationCenter* events = nullptr) const;
    // The first of them; for packets that fit one chunk (a channel's first
    // packet).
    THPacket thPacket() const;
    // Sends every chunk when the channel is open; otherwise each chunk is
    // dropped with the warning "attempting to send on an unopened channel to
    // {}". Whole packets only: bulk bodies go through ZLPacketSender.
    void sendOnReliableChannel(THReliableChannel& channel, ZLNotificationCenter* events = nullptr) const;

    // Hands the packet to the center's packet log, if one listens.
    // `bodyLength` stands for the body's size when the body is not held here
    // (a sender streaming it from a source).
    void recordInPacketLog(ZLNotificationCenter& center, const std::string& hashname, ZLPacketDirection direction,
        std::optional<std::size_t> bodyLength = std::nullopt) const;

    // Set on the answer a THTP request makes up itself when its peer stays
    // silent; never on anything received.
    bool timedOut() const { return m_timedOut; }
    void setTimedOut(bool timedOut) { m_timedOut = timedOut; }

private:
    bool decodeParts(std::span<const THByteView> parts, ZLNotificationCenter* center);

    nlohmann::json m_headers;
    nlohmann::json m_json;
    THBytes m_body;
    THBytes m_innerPacket;
    std::optional<std::string> m_signature;
    bool m_timedOut = false;
};
