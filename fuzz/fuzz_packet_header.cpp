// Feeds arbitrary header text to the packet parser and checks it against the
// general JSON reader: the packet parser reads common headers by a faster
// path of its own, and whichever path takes a header, the result must be what
// the general reader makes of it (the same object, or a refusal for text that
// is not a JSON object). Both ways of handing over the bytes are checked, and
// so is writing the header back, which has a faster path of its own too. A
// small flat header is kept as its text and read field by field: those reads,
// and writing it back, are checked before anything asks for the object.
#include "THPacket.h"
#include "log/CLCLogger.h"
#include "log/THMemoryLogSink.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Each field of the header reads as the same field of `expected`.
void checkFields(const THPacketHeader& header, const nlohmann::json& expected)
{
    if (header.size() != expected.size()) {
        std::abort();
    }
    for (const auto& [key, value] : expected.items()) {
        std::size_t length = 0;
        auto list = header.unsignedList(key, 4, length);
        bool isUnsigned = value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
        if (!header.contains(key) || header.unsignedValue(key).has_value() != isUnsigned
            || header.stringValue(key).has_value() != value.is_string()
            || header.isTrue(key) != (value.is_boolean() && value.get<bool>()) || list.has_value() != value.is_array()
            || (list && length != value.size())) {
            std::abort();
        }
        if ((isUnsigned && *header.unsignedValue(key) != value.get<std::uint64_t>())
            || (value.is_string() && *header.stringValue(key) != value.get<std::string>())) {
            std::abort();
        }
    }
}

// Written back, the header is what the general writer makes of it.
void checkWritten(const THPacket& packet, const std::string& text, bool empty, CLCLogger& logger)
{
    auto encoded = packet.encode(logger);
    if (!empty
        && (!encoded || encoded->size() != 2 + text.size() + 1
            || std::string(encoded->begin() + 2, encoded->end() - 1) != text)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > THPacket::maxHeaderLength) {
        return 0;
    }
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    THBytes datagram;
    datagram.push_back(static_cast<std::uint8_t>(size >> 8));
    datagram.push_back(static_cast<std::uint8_t>(size & 0xff));
    datagram.insert(datagram.end(), data, data + size);
    datagram.push_back(0x42); // a body byte after the header

    bool hasNul = false;
    for (std::size_t i = 0; i < size; ++i) {
        hasNul = hasNul || data[i] == 0;
    }
    nlohmann::json expected = nlohmann::json::parse(data, data + size, nullptr, false);
    bool accepted = !hasNul && !expected.is_discarded() && expected.is_object();

    auto byView = THPacket::packetData(logger, THByteView(datagram));
    auto byMove = THPacket::packetData(logger, THBytes(datagram));
    for (const auto* packet : { &byView, &byMove }) {
        if (packet->has_value() != accepted) {
            std::abort();
        }
        if (!accepted) {
            continue;
        }
        const THPacket& parsed = **packet;
        std::string text = expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        checkFields(parsed.header(), expected);
        checkWritten(parsed, text, expected.empty(), logger);
        // Same value and the same number kinds (an unsigned stays unsigned).
        if (parsed.json() != expected || parsed.json().dump() != expected.dump() || parsed.jsonLength() != size
            || parsed.body() != THBytes { 0x42 }) {
            std::abort();
        }
        checkWritten(parsed, text, expected.empty(), logger);
        checkFields(parsed.header(), expected);
    }
    return 0;
}
