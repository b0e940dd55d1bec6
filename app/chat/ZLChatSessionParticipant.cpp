/*
 * Builds the record of one chat device and reports its channel open only when one exists in state
 * Open.
 */
#include "ZLChatSessionParticipant.h"

#include "THReliableChannel.h"

ZLChatSessionParticipant::ZLChatSessionParticipant(std::string deviceHashname, std::string profileHashname)
    : deviceHashname(std::move(deviceHashname))
    , profileHashname(std::move(profileHashname))
{
}

bool ZLChatSessionParticipant::hasOpenChannel() const
{
    return channel && channel->state() == THChannelState::Open;
}
