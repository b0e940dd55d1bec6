// Feeds arbitrary datagrams to the packet parser; whatever parses must encode
// and parse back to the same header and body (an empty header object has no
// bytes of its own, so it comes back as no header).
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
        // Only an encoded empty packet reads back as a poke.
        if (!(packet->json().empty() && packet->body().empty() && packet->jsonLength() < 2)) {
            std::abort();
        }
        return 0;
    }
    if (again->json() != packet->json() || again->body() != packet->body()) {
        std::abort();
    }
    return 0;
}
