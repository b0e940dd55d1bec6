/*
 * Converts between a message (headers, JSON and body) and the THPackets that carry it. Going out,
 * encodeInnerPacket() joins a two-byte length, the JSON and the body, thPacketize() cuts the
 * result into chunks, and sendOnReliableChannel() sends them. Coming in, packetFromTHPacket()
 * keeps the headers and raw bytes, appendDataToInnerPacket() adds further bytes, and decode()
 * splits them into JSON and body. m_innerPacket serves the incoming side alone: sending starts
 * from m_json and m_body.
 */
#include "ZLPacket.h"

#include "THIdentity.h"
#include "THReliableChannel.h"
#include "events/ZLEventSource.h"
#include "log/CLCLogBudget.h"

#include <algorithm>
#include <optional>

namespace {

constexpr const char* kClassName = "ZLPacket";

// A source only when the caller gave a center: packets are built in many
// places that have none (tests, the fuzzer) and must stay silent there.
std::optional<ZLEventSource> eventsFor(ZLNotificationCenter* center, const ZLPacket* packet)
{
    if (!center) {
        return std::nullopt;
    }
    return ZLEventSource(*center, kClassName, packet);
}

// Peer text in an event is cut short: enough to recognise it, too little to
// flood the event log. Invalid UTF-8 is replaced, never thrown about.
std::string peerText(const nlohmann::json& value)
{
    return CLCLogBudget::cut(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 200);
}

} // namespace

ZLPacket::ZLPacket()
    : m_headers({ { "type", "zolan" } })
    , m_json(nlohmann::json::object())
{
}

// The JSON and body stay empty until decode() is called. A header that is not an object becomes an
// empty one, for which type() returns an empty text.
ZLPacket ZLPacket::packetFromTHPacket(const THPacket& packet)
{
    ZLPacket result;
    result.m_headers = packet.json().is_object() ? packet.json() : nlohmann::json::object();
    result.m_signature = THChannel::headerString(result.m_headers, "sig");
    result.m_innerPacket = packet.body();
    return result;
}

bool ZLPacket::decode(ZLNotificationCenter* center)
{
    const THByteView whole(m_innerPacket);
    return decodeParts(std::span(&whole, 1), center);
}

// Decodes from the given pieces and leaves m_innerPacket unused, so a caller holding separate
// chunks need not join them first. The views borrow the pieces for the length of the call.
bool ZLPacket::decodePieces(std::span<const THBytes> pieces, ZLNotificationCenter* center)
{
    std::vector<THByteView> parts(pieces.begin(), pieces.end());
    return decodeParts(parts, center);
}

// On failure m_json and m_body keep their earlier values, because both are replaced only after
// every check has passed.
bool ZLPacket::decodeParts(std::span<const THByteView> parts, ZLNotificationCenter* center)
{
    auto events = eventsFor(center, this);
    if (events) {
        events->methodCall("decode");
    }
    std::size_t total = 0;
    for (auto part : parts) {
        total += part.size();
    }
    // Reads the parts front to back as one run of bytes; callers never ask
    // for more than `total` holds.
    std::size_t partIndex = 0;
    std::size_t partOffset = 0;
    // The position lives outside the lambda, so each call goes on where the last one stopped. A
    // run that crosses pieces reaches the sink in several calls, which is why the sinks append.
    // The length itself may be split, with one byte in each of two pieces.
    auto take = [&](std::size_t count, auto&& sink) {
        while (count > 0) {
            auto part = parts[partIndex];
            // Also steps over empty pieces, which would otherwise yield zero bytes forever.
            if (partOffset == part.size()) {
                ++partIndex;
                partOffset = 0;
                continue;
            }
            std::size_t n = std::min(count, part.size() - partOffset);
            sink(part.subspan(partOffset, n));
            count -= n;
            partOffset += n;
        }
    };

    // Fewer than two bytes cannot even hold the length: report it as a
    // zero length against what is there.
    std::size_t jsonLength = 0;
    if (total >= 2) {
        take(2, [&](THByteView bytes) {
            for (auto byte : bytes) {
                // High byte first: 0x01 0x2C gives (1 << 8) | 0x2C = 300.
                jsonLength = (jsonLength << 8) | byte;
            }
        });
    }
    // The body has no length of its own and is whatever follows the JSON: 10 bytes in all with a
    // JSON length of 5 leave a body of 3. Equality is allowed and means an empty body. A JSON
    // length of 0 passes here but fails in the parser below.
    if (total < 2 || total < 2 + jsonLength) {
        if (events) {
            events->error("decode", "json length {} vs data length {}", jsonLength, total);
        }
        return false;
    }
    // The JSON is copied into one string because it may be spread over several pieces.
    std::string text;
    text.reserve(jsonLength);
    take(jsonLength, [&](THByteView bytes) { text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size()); });
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        if (events) {
            events->error(
                "decode", "inner packet json failed to parse on packet with headers: {}", peerText(m_headers));
        }
        return false;
    }
    m_json = std::move(parsed);
    m_body.clear();
    m_body.reserve(total - 2 - jsonLength);
    take(total - 2 - jsonLength, [&](THByteView bytes) { m_body.insert(m_body.end(), bytes.begin(), bytes.end()); });
    return true;
}

std::string ZLPacket::type() const
{
    if (!m_headers.is_object()) {
        return {};
    }
    auto found = m_headers.find("type");
    if (found == m_headers.end() || !found->is_string()) {
        return {};
    }
    return found->get<std::string>();
}

void ZLPacket::setType(const std::string& type)
{
    // Setting a key on a JSON value such as an array or a string throws, so such headers are
    // replaced first.
    if (!m_headers.is_object()) {
        m_headers = nlohmann::json::object();
    }
    m_headers["type"] = type;
}

void ZLPacket::appendDataToInnerPacket(THByteView data)
{
    m_innerPacket.insert(m_innerPacket.end(), data.begin(), data.end());
}

void ZLPacket::appendDataToBody(THByteView data)
{
    m_body.insert(m_body.end(), data.begin(), data.end());
}

// Reads m_body, so a received packet must be decoded first. An empty body, an array or a bare
// value gives nothing.
std::optional<nlohmann::json> ZLPacket::dictionaryFromJSONBody() const
{
    auto parsed = nlohmann::json::parse(m_body.begin(), m_body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<THBytes> ZLPacket::encodeInnerPacket() const
{
    std::string text;
    try {
        // Strict: a text that is not UTF-8 has no JSON form, and quietly
        // replacing it would send something else than the caller built.
        text = m_json.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // The length must fit the two bytes written below, which hold 65535 at most. A larger one
    // would lose its high bits, and decode() would split the packet in the wrong place.
    if (text.size() > THPacket::maxHeaderLength) {
        return std::nullopt;
    }
    THBytes inner;
    inner.reserve(2 + text.size() + m_body.size());
    inner.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    inner.push_back(static_cast<std::uint8_t>(text.size() & 0xff));
    inner.insert(inner.end(), text.begin(), text.end());
    inner.insert(inner.end(), m_body.begin(), m_body.end());
    return inner;
}

// The first chunk carries all the headers and the signature, later ones just the type, and the
// last one the end marker. An empty result means that the inner packet could not be encoded.
std::vector<THPacket> ZLPacket::thPacketize(ZLNotificationCenter* center) const
{
    auto events = eventsFor(center, this);
    if (events) {
        events->methodCall("thPacketize");
    }
    auto inner = encodeInnerPacket();
    if (!inner) {
        if (events) {
            events->error("thPacketize", "inner packet of type {} cannot be encoded (json of {} bytes at most)",
                CLCLogBudget::cut(type(), 200), THPacket::maxHeaderLength);
        }
        return {};
    }
    const std::string packetType = type();
    // The receiver's reassembly keys its end on this marker: a THTP message's
    // last chunk is also the end of its half of the channel.
    const char* lastMarker = packetType == "thtp" ? "end" : "done";

    nlohmann::json firstHeader = m_headers.is_object() ? m_headers : nlohmann::json::object();
    // Set after the headers are copied, so m_signature replaces a "sig" already among them.
    if (m_signature) {
        firstHeader["sig"] = *m_signature;
    }
    std::vector<THPacket> packets;
    if (inner->size() <= kChunkSize) {
        firstHeader[lastMarker] = true;
        THPacket only(std::move(firstHeader));
        only.setBody(std::move(*inner));
        packets.push_back(std::move(only));
        return packets;
    }

    // Rounds up: with chunks of 1000 bytes, 2000 bytes make 2 parts and 2001 make 3.
    const std::size_t parts = (inner->size() + kChunkSize - 1) / kChunkSize;
    if (events) {
        events->debug("thPacketize", "Packet requires chunking in to {} parts", parts);
    }
    packets.reserve(parts);
    for (std::size_t i = 0; i < parts; ++i) {
        const std::size_t start = i * kChunkSize;
        const std::size_t end = std::min(start + kChunkSize, inner->size());
        nlohmann::json header;
        if (i == 0) {
            header = firstHeader;
        } else {
            header = nlohmann::json { { "type", packetType } };
        }
        // Goes on the last chunk alone, since the receiver takes the message as complete when it
        // sees it.
        if (i + 1 == parts) {
            header[lastMarker] = true;
        }
        THPacket chunk(std::move(header));
        chunk.setBody(THBytes(
            inner->begin() + static_cast<std::ptrdiff_t>(start), inner->begin() + static_cast<std::ptrdiff_t>(end)));
        packets.push_back(std::move(chunk));
    }
    return packets;
}

// Gives the first chunk, which is the whole message only while the inner packet is at most
// kChunkSize bytes. For anything longer use thPacketize(). A message that cannot be encoded gives
// a default THPacket.
THPacket ZLPacket::thPacket() const
{
    auto packets = thPacketize();
    if (packets.empty()) {
        return THPacket();
    }
    return std::move(packets.front());
}

void ZLPacket::sendOnReliableChannel(THReliableChannel& channel, ZLNotificationCenter* center) const
{
    auto events = eventsFor(center, this);
    if (events) {
        events->methodCall("sendOnReliableChannel");
    }
    if (center) {
        auto peer = channel.toIdentity();
        // One entry per message, not per chunk, made before the chunks are built and the channel's
        // state is read.
        recordInPacketLog(*center, peer ? peer->hashname() : std::string(), ZLPacketDirection::Outbound);
    }
    auto packets = thPacketize(center);
    for (auto& chunk : packets) {
        // The state is read per chunk: sending may end the channel (a
        // THTP message's "end"), and nothing is queued for a later open.
        if (channel.state() != THChannelState::Open) {
            if (events) {
                auto peer = channel.toIdentity();
                events->warning("sendOnReliableChannel", "attempting to send on an unopened channel to {}",
                    peer ? peer->hashname() : std::string());
            }
            continue;
        }
        channel.sendPacket(std::move(chunk));
    }
}

// `bodyLength` is for a caller whose body is not held in m_body; without it the size of m_body is
// reported. Nothing happens when no listener is set.
void ZLPacket::recordInPacketLog(ZLNotificationCenter& center, const std::string& hashname, ZLPacketDirection direction,
    std::optional<std::size_t> bodyLength) const
{
    if (auto* listener = center.packetLogListener()) {
        listener->packetLog(m_headers, m_json, bodyLength.value_or(m_body.size()), hashname, direction);
    }
}
