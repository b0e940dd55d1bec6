#include "THPacket.h"

#include "log/CLCLogger.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace {

const nlohmann::json& emptyObject()
{
    static const nlohmann::json empty = nlohmann::json::object();
    return empty;
}

// A reader for the flat headers every channel packet carries, e.g.
// {"c":3,"seq":7,"ack":6,"miss":[5],"type":"chat","end":true}: the general
// JSON reader is a large share of the cost of receiving a packet. Anything
// outside that shape (whitespace, nesting, escapes, non-ASCII or control
// characters, signs, fractions, exponents, numbers of 20 digits, repeated
// keys) gets nothing back here and goes to the general reader, so what a
// header parses to never depends on which reader took it.
class THFlatHeaderReader
{
public:
    explicit THFlatHeaderReader(THByteView text)
        : m_text(text)
    {
    }

    std::optional<nlohmann::json> read()
    {
        nlohmann::json object = nlohmann::json::object();
        auto& members = object.get_ref<nlohmann::json::object_t&>();
        if (!take('{')) {
            return std::nullopt;
        }
        if (!take('}')) {
            do {
                std::string key;
                nlohmann::json value;
                if (!readString(key) || !take(':') || !readValue(value)) {
                    return std::nullopt;
                }
                if (!members.emplace(std::move(key), std::move(value)).second) {
                    return std::nullopt;
                }
            } while (take(','));
            if (!take('}')) {
                return std::nullopt;
            }
        }
        if (m_at != m_text.size()) {
            return std::nullopt;
        }
        return object;
    }

private:
    bool take(char c)
    {
        if (m_at < m_text.size() && m_text[m_at] == static_cast<std::uint8_t>(c)) {
            ++m_at;
            return true;
        }
        return false;
    }

    bool takeWord(std::string_view word)
    {
        if (m_text.size() - m_at < word.size()
            || std::string_view(reinterpret_cast<const char*>(m_text.data() + m_at), word.size()) != word) {
            return false;
        }
        m_at += word.size();
        return true;
    }

    // Printable ASCII only, no escapes.
    bool readString(std::string& out)
    {
        if (!take('"')) {
            return false;
        }
        std::size_t start = m_at;
        while (m_at < m_text.size()) {
            std::uint8_t c = m_text[m_at];
            if (c == '"') {
                out.assign(reinterpret_cast<const char*>(m_text.data() + start), m_at - start);
                ++m_at;
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == '\\') {
                return false;
            }
            ++m_at;
        }
        return false;
    }

    // A non-negative integer of at most 19 digits (always fits 64 bits),
    // without leading zeros, ended by a structural character.
    bool readUnsigned(std::uint64_t& out)
    {
        std::size_t start = m_at;
        out = 0;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            out = out * 10 + (m_text[m_at] - '0');
            ++m_at;
        }
        std::size_t digits = m_at - start;
        if (digits == 0 || digits > 19 || (digits > 1 && m_text[start] == '0') || m_at == m_text.size()) {
            return false;
        }
        std::uint8_t next = m_text[m_at];
        return next == ',' || next == '}' || next == ']';
    }

    bool readValue(nlohmann::json& out)
    {
        if (m_at >= m_text.size()) {
            return false;
        }
        std::uint8_t c = m_text[m_at];
        if (c >= '0' && c <= '9') {
            std::uint64_t number = 0;
            if (!readUnsigned(number)) {
                return false;
            }
            out = number;
            return true;
        }
        if (c == '"') {
            std::string text;
            if (!readString(text)) {
                return false;
            }
            out = std::move(text);
            return true;
        }
        if (c == '[') {
            // Lists of sequence numbers ("miss").
            ++m_at;
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            if (take(']')) {
                return true;
            }
            do {
                std::uint64_t number = 0;
                if (!readUnsigned(number)) {
                    return false;
                }
                items.emplace_back(number);
            } while (take(','));
            return take(']');
        }
        if (takeWord("true")) {
            out = true;
            return true;
        }
        if (takeWord("false")) {
            out = false;
            return true;
        }
        if (takeWord("null")) {
            out = nullptr;
            return true;
        }
        return false;
    }

    THByteView m_text;
    std::size_t m_at = 0;
};

// Printable ASCII without quote or backslash: written as it stands by the
// general writer too.
bool isPlainText(const std::string& text)
{
    return std::all_of(
        text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
}

// A flat header is written into this stack buffer first and reaches the
// packet in one insert: growing the packet a character at a time costs more
// than the writing. A header that does not fit goes to the general writer.
class THFlatHeaderWriter
{
public:
    bool put(char c)
    {
        if (m_size == sizeof m_text) {
            return false;
        }
        m_text[m_size++] = c;
        return true;
    }

    bool put(std::string_view text)
    {
        if (sizeof m_text - m_size < text.size()) {
            return false;
        }
        std::memcpy(m_text + m_size, text.data(), text.size());
        m_size += text.size();
        return true;
    }

    bool putText(const std::string& text) { return put('"') && put(std::string_view(text)) && put('"'); }

    bool putInteger(const nlohmann::json& number)
    {
        char* end = m_text + sizeof m_text;
        auto result = number.is_number_unsigned() ? std::to_chars(m_text + m_size, end, number.get<std::uint64_t>())
                                                  : std::to_chars(m_text + m_size, end, number.get<std::int64_t>());
        if (result.ec != std::errc()) {
            return false;
        }
        m_size = static_cast<std::size_t>(result.ptr - m_text);
        return true;
    }

    bool putValue(const nlohmann::json& value)
    {
        switch (value.type()) {
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_integer:
            return putInteger(value);
        case nlohmann::json::value_t::boolean:
            return put(value.get<bool>() ? std::string_view("true") : std::string_view("false"));
        case nlohmann::json::value_t::null:
            return put(std::string_view("null"));
        case nlohmann::json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return isPlainText(text) && putText(text);
        }
        case nlohmann::json::value_t::array: {
            if (!put('[')) {
                return false;
            }
            bool first = true;
            for (const auto& item : value) {
                if (!item.is_number_integer() || (!first && !put(',')) || !putInteger(item)) {
                    return false;
                }
                first = false;
            }
            return put(']');
        }
        default:
            return false;
        }
    }

    // Writes a flat header (keys and texts of plain ASCII; integers,
    // booleans, null, integer lists) exactly as the general JSON writer
    // would in compact form. False for anything else.
    bool putHeader(const nlohmann::json& object)
    {
        if (!put('{')) {
            return false;
        }
        bool first = true;
        for (const auto& [key, value] : object.get_ref<const nlohmann::json::object_t&>()) {
            if (!isPlainText(key) || (!first && !put(',')) || !putText(key) || !put(':') || !putValue(value)) {
                return false;
            }
            first = false;
        }
        return put('}');
    }

    THByteView written() const { return THByteView(reinterpret_cast<const std::uint8_t*>(m_text), m_size); }

private:
    char m_text[512];
    std::size_t m_size = 0;
};

// The general writer is a large share of sending a packet: flat headers (all
// that channels send) are written here instead. False, with `out` untouched,
// for anything else; the caller then uses the general writer.
bool appendFlatHeader(const nlohmann::json& object, THBytes& out)
{
    THFlatHeaderWriter writer;
    if (!writer.putHeader(object)) {
        return false;
    }
    auto text = writer.written();
    out.insert(out.end(), text.begin(), text.end());
    return true;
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
    // Starts from a null header: an empty object would be allocated only to
    // be replaced.
    THPacket packet { nlohmann::json() };
    auto bodyStart = parseHeader(logger, data, packet);
    if (!bodyStart) {
        return std::nullopt;
    }
    packet.m_body.assign(data.begin() + static_cast<std::ptrdiff_t>(*bodyStart), data.end());
    return packet;
}

std::optional<THPacket> THPacket::packetData(CLCLogger& logger, THBytes&& data)
{
    THPacket packet { nlohmann::json() };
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

    packet.m_json.reset();
    if (headerLength >= 2) {
        auto header = data.subspan(2, headerLength);
        if (auto flat = THFlatHeaderReader(header).read()) {
            packet.m_json = std::move(*flat);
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
        packet.m_json = std::move(parsed);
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
    std::size_t length = 0;
    if (m_json && m_json->is_object() && !m_json->empty()) {
        if (!appendFlatHeader(*m_json, out)) {
            // Replace invalid UTF-8 rather than throw: headers built from
            // peer strings must not take the node down.
            std::string header = m_json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out.resize(start + 2);
            out.insert(out.end(), header.begin(), header.end());
        }
        length = out.size() - start - 2;
    } else if (m_jsonLength == 1) {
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
