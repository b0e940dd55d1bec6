/*
 * Splits a chunked inner packet as it arrives: feed() gathers the 2-byte length, then the JSON, in
 * one buffer, and returns the bytes after them as views. The state moves from Header to Body or
 * Failed and never back, so one reader serves one packet.
 */
#include "ZLStreamingPacketReader.h"

#include <algorithm>

THByteView ZLStreamingPacketReader::feed(THByteView data)
{
    m_headerJustRead = false;
    if (m_state == State::Failed) {
        return {};
    }
    if (m_state == State::Header) {
        if (!m_jsonLength) {
            std::size_t n = std::min<std::size_t>(2 - m_header.size(), data.size());
            m_header.insert(m_header.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            data = data.subspan(n);
            if (m_header.size() < 2) {
                return {};
            }
            // Big-endian: bytes 0x01 0x02 give 258. The buffer is emptied next so that its size
            // counts JSON bytes only, which the arithmetic below relies on.
            m_jsonLength = (static_cast<std::size_t>(m_header[0]) << 8) | m_header[1];
            m_header.clear();
        }
        std::size_t n = std::min(*m_jsonLength - m_header.size(), data.size());
        m_header.insert(m_header.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        if (m_header.size() < *m_jsonLength) {
            return {};
        }
        // As the whole-packet decoder: the JSON part must be an object.
        nlohmann::json parsed = nlohmann::json::parse(m_header.begin(), m_header.end(), nullptr, false);
        m_header = {};
        if (!parsed.is_object()) {
            m_state = State::Failed;
            return {};
        }
        m_json = std::move(parsed);
        m_state = State::Body;
        m_headerJustRead = true;
    }
    m_bodyBytes += data.size();
    return data;
}
