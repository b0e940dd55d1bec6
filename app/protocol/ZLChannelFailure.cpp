#include "ZLChannelFailure.h"

#include "THReliableChannel.h"

void ZLChannelFailure::errorChannel(THReliableChannel& channel, const std::string& reason)
{
    auto state = channel.state();
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        return;
    }
    auto self = channel.shared_from_this();
    // Sent before the state changes, which drops everything the channel holds.
    channel.sendPacket(THPacket(nlohmann::json { { "err", reason } }));
    if (channel.state() != THChannelState::Errored) {
        channel.setState(THChannelState::Errored);
    }
}
