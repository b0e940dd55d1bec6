// Announcements heard on the local network: datagrams anyone on the LAN can
// send. Whatever the bytes, reading never fails loudly, refuses what is too
// large, and what is accepted is self-certifying and writes back to itself.

#include "shell/ZLLocalAnnouncement.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string why;
    auto announcement = ZLLocalAnnouncement::parse(THByteView(data, size), why);
    if (!announcement) {
        if (why.empty()) {
            std::abort();
        }
        return 0;
    }
    if (size > ZLLocalAnnouncement::kMaxBytes || announcement->hashname.size() != 64 || announcement->port == 0) {
        std::abort();
    }
    const std::string encoded = announcement->encode();
    std::string again;
    auto reread = ZLLocalAnnouncement::parse(
        THByteView(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()), again);
    if (!reread || reread->hashname != announcement->hashname || reread->keys != announcement->keys
        || reread->port != announcement->port) {
        std::abort();
    }
    return 0;
}
