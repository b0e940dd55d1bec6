#pragma once

#include "THChannel.h"

#include <memory>

// The delegate an application object gives its channels. The channel owns
// its delegate, and the application object owns the channel, so the object
// itself cannot be the delegate without a cycle: this forwarder refers to it
// weakly and drops every callback once it is gone.
class ZLWeakChannelDelegate : public THChannelDelegate
{
public:
    explicit ZLWeakChannelDelegate(std::weak_ptr<THChannelDelegate> target);

    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;
    void channelCanSendMore(THChannel& channel) override;

private:
    std::weak_ptr<THChannelDelegate> m_target;
};
