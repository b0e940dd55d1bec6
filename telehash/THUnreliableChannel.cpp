/*
 * Sends, holds or drops each outgoing packet according to the channel's state. Packets held while
 * the channel waits go out oldest first once setState reaches Open, through the same sendNow path
 * as direct ones. An incoming packet passes through the base class, then the delegate, and an
 * "end" flag is acted on last.
 */
#include "THUnreliableChannel.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "log/CLCLogger.h"

THUnreliableChannel::THUnreliableChannel(std::shared_ptr<THIdentity> identity)
    : THChannel(std::move(identity))
{
}

void THUnreliableChannel::setState(THChannelState state)
{
    // The base must store the state first, because flushSend reads it back through state().
    THChannel::setState(state);
    if (state == THChannelState::Open) {
        flushSend();
    }
}

void THUnreliableChannel::sendPacket(THPacket packet)
{
    THChannel::sendPacket(packet);
    auto current = state();
    if (current == THChannelState::Ended || current == THChannelState::Errored) {
        return;
    }
    if (type().empty()) {
        if (auto packetType = packet.header().stringValue("type")) {
            setType(std::move(*packetType));
        }
    }
    if (current == THChannelState::Open) {
        sendNow(std::move(packet));
        return;
    }
    if (m_packetBuffer.size() >= kMaxHeldPackets) {
        if (auto* ctx = context()) {
            CLCLog(ctx->defaultLogger(), CLCLevel::Warning,
                "channel {} holds {} packets waiting to open, dropping one more", channelId(), m_packetBuffer.size());
        }
        return;
    }
    m_packetBuffer.push_back(std::move(packet));
}

void THUnreliableChannel::sendNow(THPacket packet)
{
    // The id is stamped on sending, so held packets get it only when they are flushed.
    packet.header().set("c", channelId());
    bool ends = packet.header().isTrue("end");
    // The identity may drop its last reference to us while sending "end".
    auto self = shared_from_this();
    if (auto identity = toIdentity()) {
        identity->sendPacket(packet);
    }
    if (ends) {
        removeFromIdentity();
    }
}

void THUnreliableChannel::flushSend()
{
    auto self = shared_from_this();
    // The state is read again on each pass, so the rest stays queued if a send takes the channel
    // out of Open.
    while (!m_packetBuffer.empty() && state() == THChannelState::Open) {
        THPacket packet = std::move(m_packetBuffer.front());
        // Popped before sending, so a nested flush cannot send the same packet twice.
        m_packetBuffer.pop_front();
        sendNow(std::move(packet));
    }
}

void THUnreliableChannel::handlePacket(const THPacket& packet)
{
    auto self = shared_from_this();
    THChannel::handlePacket(packet);
    const auto& header = packet.header();
    if (type().empty()) {
        if (auto packetType = header.stringValue("type")) {
            setType(std::move(*packetType));
        }
    }
    if (state() != THChannelState::Opening && delegate()) {
        // The delegate may replace itself; keep this one alive for the call.
        auto target = delegate();
        target->channelHandlePacket(*this, packet);
    }
    // The delegate has already seen this packet and may have ended the channel itself; the check
    // avoids ending it twice.
    if (state() != THChannelState::Ended && header.isTrue("end")) {
        setState(THChannelState::Ended);
        close();
    }
}
