// Invitation links: text a stranger hands the user. Whatever the text,
// reading it never fails loudly; what is accepted keeps the link's limits,
// and writing it out again reads back to the same invitation.

#include "friends/ZLInvitation.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const ZLInvitation::ParseOptions options { .now = 1'800'000'000, .allowLoopback = (size % 2) == 0 };
    std::string reason;
    auto invitation = ZLInvitation::parse(text, options, reason);
    if (!invitation) {
        if (reason.empty()) {
            std::abort();
        }
        return 0;
    }
    if (size > ZLInvitation::kMaxLinkBytes || invitation->seeds.size() > ZLInvitation::kMaxSeeds
        || invitation->name.size() > ZLInvitation::kMaxNameBytes || invitation->device.hashname.size() != 64) {
        std::abort();
    }
    std::string again;
    auto reread = ZLInvitation::parse(invitation->link(), options, again);
    if (!reread || reread->device != invitation->device || reread->seeds != invitation->seeds
        || reread->name != invitation->name || reread->profile != invitation->profile
        || reread->created != invitation->created) {
        std::abort();
    }
    return 0;
}
