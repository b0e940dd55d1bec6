#pragma once

#include <string>

class THReliableChannel;

// Gives up on a channel because of what its peer did (an over-long packet,
// an unreadable body): the peer gets an "err" and the channel ends here at
// once, dropping whatever it still held for either side.
class ZLChannelFailure
{
public:
    static void errorChannel(THReliableChannel& channel, const std::string& reason);
};
