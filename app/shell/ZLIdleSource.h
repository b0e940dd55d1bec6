#pragma once

#include <optional>

// How long the person at this login session has left keyboard and pointer
// alone. Asked on the loop thread every few seconds, so an answer must come
// quickly.
class ZLIdleSource
{
public:
    virtual ~ZLIdleSource() = default;

    // Seconds since the last input event of any kind in the session;
    // nothing when the desktop cannot tell (the user then never counts as
    // idle from this source).
    virtual std::optional<double> idleSeconds() = 0;
};
