// The streaming reader of THTP responses against the whole-packet decoder:
// the peer's bytes are fed in the pieces the input chooses. Whatever
// arrives, the reader never holds more than the JSON part, and it agrees with
// the decoder: the same object and the same body when the decoder takes the
// packet, a failure when the decoder refuses it for its JSON part.
//
// Input: one byte picking the piece sizes' seed, then the inner packet.

#include "protocol/ZLPacket.h"
#include "protocol/ZLStreamingPacketReader.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::uint32_t pieces = data[0] | 1u;
    THBytes bytes(data + 1, data + size);

    ZLStreamingPacketReader reader;
    THBytes body;
    for (std::size_t at = 0; at < bytes.size();) {
        pieces = pieces * 1103515245u + 12345u;
        std::size_t piece = std::min<std::size_t>(1 + (pieces >> 16) % 1500, bytes.size() - at);
        auto out = reader.feed(THByteView(bytes).subspan(at, piece));
        body.insert(body.end(), out.begin(), out.end());
        at += piece;
        std::size_t jsonLimit = 2 + 0xffff;
        if (reader.heldBytes() > jsonLimit) {
            std::abort();
        }
    }

    ZLPacket whole;
    whole.innerPacket() = bytes;
    bool decoded = whole.decode();
    if (reader.state() == ZLStreamingPacketReader::State::Body) {
        if (!decoded || whole.json() != reader.json() || THBytes(whole.body().begin(), whole.body().end()) != body) {
            std::abort();
        }
    } else if (reader.state() == ZLStreamingPacketReader::State::Failed && decoded) {
        std::abort();
    }
    return 0;
}
