#pragma once

#include "THChannel.h"

#include <string>

class ZLEventSource;

// The events both ends of a THTP channel post for its state changes: the
// requester and the server report them in the same words.
class ZLTHTPChannelEvents
{
public:
    static void reportState(
        const ZLEventSource& events, const THChannel& channel, THChannelState state, const std::string& peer);
};
