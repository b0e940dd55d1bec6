#pragma once

#include "friends/ZLPresence.h"

// What changes the user's own presence on behalf of idle time, the screen
// saver and sleep: the application controller, or a fake in tests.
class ZLPresenceControl
{
public:
    virtual ~ZLPresenceControl() = default;

    virtual ZLPresence currentStatus() const = 0;
    // The presence the user chose, shown whenever the switch is online.
    virtual ZLPresence chosenStatus() const = 0;
    virtual bool switchOnline() const = 0;
    // A status the application sets for the user (idle, offline for a
    // sleep): friends hear it at once while the switch is online, and the
    // user's choice is left as it was. Offline is on the wire when this
    // returns.
    virtual void setAutomaticStatus(ZLPresence status) = 0;
    // Opens lines to the seeds again (after a wake the old ones are gone).
    virtual void establishSeedConnections() = 0;
};
