#pragma once

#include "friends/ZLInvitation.h"

#include <optional>
#include <string>

class ZLController;

// Makes this device's invitation: its own description with its current
// paths, the profile hashname and display name, and the seeds it contacts
// itself, so whoever opens the link can reach it the way it is reached.
class ZLInvitationMaker
{
public:
    // Nothing, with `error`, before the device runs. Seeds that do not fit
    // the link's size (or beyond kMaxSeeds) are left out; seeds with no ipv4
    // path are useless to the opener and left out too.
    static std::optional<ZLInvitation> make(ZLController& controller, std::string& error);
};
