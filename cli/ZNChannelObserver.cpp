/*
 * Turns what happens on one channel into JSON events that carry the hashname given at
 * construction. Packets go through packetMembers(), and state changes through reportState(), which
 * also answers the waiting command, if there is one. A failure only stores its text, so it has to
 * arrive before the Errored state for that text to show.
 */
#include "ZNChannelObserver.h"

#include "THBase64.h"
#include "ZNEventWriter.h"

ZNChannelObserver::ZNChannelObserver(std::shared_ptr<ZNEventWriter> writer, std::string hashname)
    : m_writer(std::move(writer))
    , m_hashname(std::move(hashname))
{
}

std::optional<nlohmann::json> ZNChannelObserver::packetMembers(const THPacket& packet)
{
    // A copy, since fields are erased from it; a header that is no JSON object counts as an empty
    // one.
    nlohmann::json header = packet.json().is_object() ? packet.json() : nlohmann::json::object();
    for (const char* own : { "c", "seq", "ack", "miss" }) {
        header.erase(own);
    }
    if (header.empty() && packet.body().empty()) {
        return std::nullopt;
    }
    nlohmann::json members { { "json", header } };
    if (!packet.body().empty()) {
        members["body"] = base64Encode(packet.body());
    }
    return members;
}

void ZNChannelObserver::reportPacket(const THChannel& channel, const THPacket& packet)
{
    auto members = packetMembers(packet);
    if (!members) {
        return;
    }
    (*members)["hashname"] = m_hashname;
    (*members)["channel"] = channel.channelId();
    (*members)["type"] = channel.type();
    m_writer->event("packet", *members);
}

void ZNChannelObserver::reportState(const THChannel& channel, THChannelState state)
{
    const char* name = nullptr;
    switch (state) {
    case THChannelState::Open:
        name = "open";
        break;
    case THChannelState::Ended:
        name = "ended";
        break;
    case THChannelState::Errored:
        name = "errored";
        break;
    // Other states leave the pending command waiting.
    default:
        return;
    }
    // A state told twice in a row gives one event.
    if (m_reported == state) {
        return;
    }
    m_reported = state;
    if (!m_pendingId.is_null()) {
        // The "send" that opened the channel learns its fate first.
        nlohmann::json id = std::move(m_pendingId);
        // Cleared so that a later end of the channel does not answer the same command again.
        m_pendingId = nullptr;
        if (state == THChannelState::Open) {
            m_writer->result(id, true, {}, { { "channel", channel.channelId() }, { "hashname", m_hashname } });
        } else {
            // Ending before it ever opened is a failure too: with no stored error the text is
            // "channel ended".
            m_writer->result(id, false, m_error.empty() ? std::string("channel ") + name : m_error);
        }
    }
    nlohmann::json members {
        { "hashname", m_hashname },
        { "channel", channel.channelId() },
        { "type", channel.type() },
        { "state", name },
    };
    if (state == THChannelState::Errored && !m_error.empty()) {
        members["error"] = m_error;
    }
    m_writer->event("channel", members);
}

bool ZNChannelObserver::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    reportPacket(channel, packet);
    return true;
}

void ZNChannelObserver::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    reportState(channel, state);
}

void ZNChannelObserver::channelDidFailWithError(THChannel&, const THChannelError& error)
{
    // The description may be the peer's own "err" text.
    m_error
        = error.localizedDescription.empty() ? "channel failed" : ZNEventWriter::peerText(error.localizedDescription);
}
