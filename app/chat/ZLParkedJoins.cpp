/*
 * Holds channels with an unanswered join until their chat is claimed, their time runs out or they
 * end. park() replaces the channel's delegate with a Holder and starts a timer; the Holder feeds
 * later packets into the entry and removes it when the channel ends or fails. release() hands
 * entries to the caller, while expire() and clear() close their channels. Timers and Holders keep
 * only weak references to the owner, so a late callback does nothing once it is gone.
 */
#include "ZLParkedJoins.h"

#include <algorithm>

// The held channel's delegate: keeps what follows the join, notices its end.
class ZLParkedJoins::Holder : public THChannelDelegate
{
public:
    explicit Holder(std::weak_ptr<ZLParkedJoins> owner)
        : m_owner(std::move(owner))
    {
    }
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override
    {
        if (auto owner = m_owner.lock()) {
            owner->keepPacket(&channel, packet);
        }
        // Reported as handled even when the owner is gone or the packet was not kept.
        return true;
    }
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override
    {
        if (state == THChannelState::Ended || state == THChannelState::Errored) {
            if (auto owner = m_owner.lock()) {
                owner->channelGone(&channel);
            }
        }
    }
    void channelDidFailWithError(THChannel& channel, const THChannelError&) override
    {
        if (auto owner = m_owner.lock()) {
            owner->channelGone(&channel);
        }
    }

private:
    std::weak_ptr<ZLParkedJoins> m_owner;
};

ZLParkedJoins::ZLParkedJoins(THScheduler& scheduler)
    : m_scheduler(scheduler)
{
}

// Cancels the timers only; closing the held channels is the job of clear().
ZLParkedJoins::~ZLParkedJoins()
{
    for (auto& parked : m_parked) {
        m_scheduler.cancelTimer(parked.timer);
    }
}

// The object must already be owned by a shared_ptr, since weak_from_this() would otherwise give an
// empty pointer and neither timer nor Holder could reach it. When false is returned, the channel's
// delegate is untouched. With kMaxPerDevice at 4, a device's fifth join is refused.
bool ZLParkedJoins::park(const std::string& fullChatIdentifier, const std::string& device,
    const std::shared_ptr<THChannel>& channel, const THPacket& join)
{
    if (!channel || m_parked.size() >= kMaxTotal) {
        return false;
    }
    auto fromDevice = std::count_if(
        m_parked.begin(), m_parked.end(), [&device](const Parked& parked) { return parked.device == device; });
    if (static_cast<std::size_t>(fromDevice) >= kMaxPerDevice) {
        return false;
    }
    std::weak_ptr<ZLParkedJoins> weak = weak_from_this();
    // The raw pointer serves only as a key for finding the entry and is not dereferenced; the
    // entry's shared_ptr keeps the address from being reused while it is parked.
    THChannel* key = channel.get();
    Parked parked { fullChatIdentifier, device, channel, join, {}, THNoTimer };
    parked.timer = m_scheduler.startTimer(kHoldMillis, [weak, key] {
        if (auto self = weak.lock()) {
            self->expire(key);
        }
    });
    channel->setDelegate(std::make_shared<Holder>(weak));
    m_parked.push_back(std::move(parked));
    return true;
}

std::vector<ZLParkedJoins::Parked> ZLParkedJoins::release(const std::string& fullChatIdentifier)
{
    std::vector<Parked> released;
    auto it = m_parked.begin();
    while (it != m_parked.end()) {
        if (it->fullChatIdentifier == fullChatIdentifier) {
            // Without this, the timer would still fire for a join that has been handed over. The
            // delegate is not reset here: until another one is set, the Holder finds no entry and
            // later packets are dropped.
            m_scheduler.cancelTimer(it->timer);
            it->timer = THNoTimer;
            released.push_back(std::move(*it));
            it = m_parked.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

void ZLParkedJoins::clear()
{
    // The list is emptied before any channel is closed, so a call back into this object during
    // close() cannot disturb the loop.
    auto parked = std::move(m_parked);
    m_parked.clear();
    for (auto& held : parked) {
        m_scheduler.cancelTimer(held.timer);
        held.channel->setDelegate(nullptr);
        held.channel->close();
    }
}

void ZLParkedJoins::expire(THChannel* channel)
{
    auto it = std::find_if(
        m_parked.begin(), m_parked.end(), [channel](const Parked& parked) { return parked.channel.get() == channel; });
    if (it == m_parked.end()) {
        return;
    }
    // Takes over the reference so that the channel outlives its entry and can still be closed
    // below.
    auto held = std::move(it->channel);
    m_parked.erase(it);
    // Ended, not refused: the joiner may still meet us once the host's
    // invitation arrives.
    held->setDelegate(nullptr);
    held->close();
}

// The channel is already finished, so it is not closed again; the entry and its timer just go. An
// unknown channel is ignored.
void ZLParkedJoins::channelGone(THChannel* channel)
{
    auto it = std::find_if(
        m_parked.begin(), m_parked.end(), [channel](const Parked& parked) { return parked.channel.get() == channel; });
    if (it != m_parked.end()) {
        m_scheduler.cancelTimer(it->timer);
        m_parked.erase(it);
    }
}

void ZLParkedJoins::keepPacket(THChannel* channel, const THPacket& packet)
{
    auto it = std::find_if(
        m_parked.begin(), m_parked.end(), [channel](const Parked& parked) { return parked.channel.get() == channel; });
    // Packets beyond kMaxFollowing are dropped, but the channel stays parked with those already
    // kept.
    if (it != m_parked.end() && it->following.size() < kMaxFollowing) {
        it->following.push_back(packet);
    }
}
