#pragma once

#include "runtime/THBytes.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>

// Reads one application packet's inner packet (2-byte JSON length, JSON
// object, body) as its chunks arrive, holding only the JSON part: body bytes
// are handed back as views into each chunk, for the caller to pass on. What
// it holds is bounded by the 16-bit JSON length, however long the body is.
class ZLStreamingPacketReader
{
public:
    enum class State
    {
        // The JSON part is not whole yet.
        Header,
        // The JSON is read; everything further is body.
        Body,
        // The JSON part did not decode to an object; nothing more is read.
        Failed,
    };

    // Takes the next bytes of the inner packet. Body bytes among them are
    // returned (empty while the JSON is incomplete or after a failure).
    THByteView feed(THByteView data);

    State state() const { return m_state; }
    // The JSON object, once the state is Body.
    const nlohmann::json& json() const { return m_json; }
    // Whether the last feed() completed the JSON.
    bool headerJustRead() const { return m_headerJustRead; }
    std::size_t bodyBytes() const { return m_bodyBytes; }
    // Bytes held now (the unfinished JSON part).
    std::size_t heldBytes() const { return m_header.size(); }

private:
    State m_state = State::Header;
    THBytes m_header;
    std::optional<std::size_t> m_jsonLength;
    nlohmann::json m_json;
    bool m_headerJustRead = false;
    std::size_t m_bodyBytes = 0;
};
