#include "ZLChannelFailure.h"

#include "THIdentity.h"
#include "THReliableChannel.h"

void ZLChannelFailure::errorChannel(THReliableChannel& channel, const std::string& reason)
{
    auto state = channel.state();
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        return;
    }
    auto self = channel.shared_from_this();
    // Unnumbered and straight to the peer: a peer acts on "err" whatever its
    // "seq", and a numbered one would wait behind a full send window or be
    // refused after our "end" of a half-closed channel. Sent before the state
    // changes, which drops everything the channel holds.
    auto identity = channel.toIdentity();
    if (identity && channel.channelId() != 0 && state == THChannelState::Open) {
        auto listed = identity->channels().find(channel.channelId());
        if (listed != identity->channels().end() && listed->second.get() == &channel) {
            identity->sendPacket(THPacket(nlohmann::json { { "c", channel.channelId() }, { "err", reason } }));
        }
    }
    channel.setState(THChannelState::Errored);
}
