#include "ZLWeakChannelDelegate.h"

ZLWeakChannelDelegate::ZLWeakChannelDelegate(std::weak_ptr<THChannelDelegate> target)
    : m_target(std::move(target))
{
}

bool ZLWeakChannelDelegate::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    if (auto target = m_target.lock()) {
        return target->channelHandlePacket(channel, packet);
    }
    return true;
}

void ZLWeakChannelDelegate::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    if (auto target = m_target.lock()) {
        target->channelDidChangeStateTo(channel, state);
    }
}

void ZLWeakChannelDelegate::channelDidFailWithError(THChannel& channel, const THChannelError& error)
{
    if (auto target = m_target.lock()) {
        target->channelDidFailWithError(channel, error);
    }
}

void ZLWeakChannelDelegate::channelCanSendMore(THChannel& channel)
{
    if (auto target = m_target.lock()) {
        target->channelCanSendMore(channel);
    }
}
