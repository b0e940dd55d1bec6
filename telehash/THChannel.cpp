#include "THChannel.h"

#include "THIdentity.h"
#include "THLine.h"
#include "THNodeContext.h"
#include "log/CLCLogger.h"

THChannel::THChannel(std::shared_ptr<THIdentity> identity)
    : m_toIdentity(identity)
{
    if (identity) {
        m_contextHandle = identity->context().handle();
        m_createdAt = identity->context().clock().wallSeconds();
    }
}

THChannel::THChannel() = default;

THChannel::~THChannel() = default;

void THChannel::setDelegate(std::shared_ptr<THChannelDelegate> delegate)
{
    m_delegate = std::move(delegate);
    if (m_delegate) {
        delegateDidChange();
    }
}

void THChannel::setState(THChannelState state)
{
    m_state = state;
    // Both held for the call: the delegate may clear itself or let go of the
    // channel's last owner from inside it.
    auto self = weak_from_this().lock();
    if (auto delegate = m_delegate) {
        delegate->channelDidChangeStateTo(*this, state);
    }
}

void THChannel::sendPacket(THPacket)
{
    noteOutActivity();
}

void THChannel::noteOutActivity()
{
    // The line keeps its own stamps, as each datagram goes out or an
    // authentic one comes in.
    if (auto* ctx = context()) {
        m_lastOutActivity = ctx->clock().wallSeconds();
    }
}

void THChannel::handlePacket(const THPacket& packet)
{
    if (auto* ctx = context()) {
        m_lastInActivity = ctx->clock().wallSeconds();
    }
    const auto& header = packet.header();
    if (!header.contains("err") || m_state == THChannelState::Errored) {
        return;
    }
    auto text = header.stringValue("err");
    if (!text) {
        // Only a text "err" fails a channel: a peer's malformed header
        // must not end it.
        if (auto* ctx = context()) {
            CLCLogLimited(ctx->peerLog(), ctx->defaultLogger(), CLCLevel::Warning,
                "ignoring a non-text \"err\" on channel {}", m_channelId);
        }
        return;
    }
    {
        THChannelError error;
        error.localizedDescription = std::move(*text);
        // Keep ourselves alive while the delegate and the table let go.
        auto self = shared_from_this();
        if (auto delegate = m_delegate) {
            delegate->channelDidFailWithError(*this, error);
        }
        setState(THChannelState::Errored);
        removeFromIdentity();
    }
}

void THChannel::close()
{
    if (m_channelId == 0) {
        // Still waiting for its line: ended here, so the line coming up
        // later does not open it after all.
        if (m_state == THChannelState::Opening) {
            setState(THChannelState::Ended);
        }
        return;
    }
    auto self = shared_from_this();
    if (m_state != THChannelState::Opening && m_state != THChannelState::Ended) {
        THPacket end(nlohmann::json { { "end", true } });
        sendPacket(std::move(end));
        setState(THChannelState::Ended);
    }
    removeFromIdentity();
}

void THChannel::removeFromIdentity()
{
    auto identity = toIdentity();
    if (!identity) {
        return;
    }
    auto& channels = identity->channels();
    auto it = channels.find(m_channelId);
    if (it != channels.end() && it->second.get() == this) {
        channels.erase(it);
    }
}

std::optional<std::uint64_t> THChannel::headerUnsigned(const nlohmann::json& header, std::string_view key)
{
    return THPacketHeader::unsignedIn(header, key);
}

std::optional<std::string> THChannel::headerString(const nlohmann::json& header, std::string_view key)
{
    return THPacketHeader::stringIn(header, key);
}

bool THChannel::headerIsTrue(const nlohmann::json& header, std::string_view key)
{
    return THPacketHeader::isTrueIn(header, key);
}
