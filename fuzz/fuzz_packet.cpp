// Feeds arbitrary datagrams to the packet parser; whatever parses must encode
// and parse back to the same header and body (an empty header object has no
// bytes of its own, so it comes back as no header, and with no body either the
// packet re-encodes as the poke).
#include "THPacket.h"
#include "log/CLCLogger.h"
#include "log/THMemoryLogSink.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    THMemoryLogSink sink;
    CLCLogger logger(sink);
    auto packet = THPacket::packetData(logger, THByteView(data, size));
    if (!packet) {
        return 0;
    }
    auto encoded = packet->encode(logger);
    if (!encoded) {
        // A header that fit in the 16-bit field on the way in must fit on
        // the way out.
        std::abort();
    }
    auto again = THPacket::packetData(logger, *encoded);
    if (!again) {
        // A packet with neither header keys nor body encodes as two zero
        // bytes, the poke, whatever its length field said on the way in (an
        // empty object header writes no bytes).
        if (!(packet->json().empty() && packet->body().empty())) {
            std::abort();
        }
        return 0;
    }
    if (again->json() != packet->json() || again->body() != packet->body()) {
        std::abort();
    }
    // An open stays an open (its length field 1, the cipher set byte in the
    // body) and nothing else becomes one.
    if ((again->jsonLength() == 1) != (packet->jsonLength() == 1)) {
        std::abort();
    }
    return 0;
}
