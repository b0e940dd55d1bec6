/*
 * Reassembles each inbound channel's chunks into one request, has the router turn it into a
 * response, and streams that response back as the channel accepts more. The channel map ties the
 * steps together: an entry is made when a channel is taken over, gains a sender once its request
 * is routed, and goes when the channel ends, fails or cannot be answered. Closing and sending can
 * re-enter this object through the delegate callbacks and erase entries, so the code looks entries
 * up again after such calls. Local requests use the same router but bypass channels and queue.
 */
#include "ZLTHTPServer.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "ZLBodySource.h"
#include "ZLChannelFailure.h"
#include "ZLPacketSender.h"
#include "ZLTHTPChannelEvents.h"
#include "ZLWeakChannelDelegate.h"
#include "events/ZLAppContext.h"

namespace {

constexpr std::size_t kLocalReadBytes = 64 * 1024;

// Gives an empty string when the channel has no remote identity, so callers can log or route
// without a null check.
std::string peerOf(const THChannel& channel)
{
    auto identity = channel.toIdentity();
    return identity ? identity->hashname() : std::string();
}

} // namespace

// The anchor's deleter does nothing: the shared pointer exists only so that forwarders can refer
// to the server, and must never delete it. The queue takes the address of the budget, which
// therefore has to be declared before it.
ZLTHTPServer::ZLTHTPServer(ZLAppContext& app, ZLTHTPProfileSource& profile)
    : m_app(app)
    , m_events(app.notificationCenter(), "ZLTHTPServer", this)
    , m_router(app.notificationCenter(), profile)
    , m_packetQueue(app.notificationCenter(), &m_budget)
    , m_anchor(this, [](THChannelDelegate*) {})
{
}

ZLTHTPServer::~ZLTHTPServer()
{
    // Dropped first, so that closing the channels below no longer calls back into a server being
    // destroyed.
    m_anchor.reset();
    if (!m_app.node().handle()) {
        return;
    }
    // Requests we will never answer now: close them rather than leave the
    // requester waiting for its time-out.
    auto channels = std::move(m_channels);
    for (auto& [key, entry] : channels) {
        entry.channel->close();
    }
}

void ZLTHTPServer::incomingRequestWithTHPacket(const std::shared_ptr<THChannel>& channel, const THPacket& firstPacket)
{
    m_events.methodCall("incomingRequestWithTHPacket");
    auto reliable = std::dynamic_pointer_cast<THReliableChannel>(channel);
    if (!reliable) {
        m_events.peerError("incomingRequestWithTHPacket", peerOf(*channel),
            "thtp channel {} from {} is not reliable, closing it", channel->channelId(), peerOf(*channel));
        channel->close();
        return;
    }
    // Before the first packet's "end" is processed (after this returns):
    // that "end" closes only the requester's side.
    reliable->setHalfClose(true);
    reliable->setDelegate(std::make_shared<ZLWeakChannelDelegate>(m_anchor));
    // A channel handed over twice keeps its existing entry, and with it the note that its request
    // was already answered.
    if (!m_channels.contains(reliable.get())) {
        m_events.debug("incomingRequestWithTHPacket", "adding channel with id {} to channels", reliable->channelId());
        m_channels[reliable.get()].channel = reliable;
    }
    channelHandlePacket(*reliable, firstPacket);
}

bool ZLTHTPServer::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    // A channel without an entry has been forgotten, so late packets on it stop here and never
    // reach the queue, where they would start a new reassembly.
    auto found = m_channels.find(&channel);
    if (found == m_channels.end()) {
        return true;
    }
    auto result = m_packetQueue.unchunkPacket(packet, channel);
    switch (result.outcome) {
    case ZLPacketQueue::Outcome::Pending:
        break;
    case ZLPacketQueue::Outcome::Undecodable:
        // Reported by the queue; the channel goes below.
        break;
    case ZLPacketQueue::Outcome::OverLimit:
        m_events.peerError("channelHandlePacket", peerOf(channel),
            "request on thtp channel {} from {} is too large, dropping the channel", channel.channelId(),
            peerOf(channel));
        ZLChannelFailure::errorChannel(*found->second.channel, "request too large");
        forget(channel);
        break;
    case ZLPacketQueue::Outcome::Complete:
        // This case leaves the answered flag unset, so a proper request may still follow on the
        // same channel as long as the requester has not ended its side.
        if (!result.packet || result.packet->type() != "thtp") {
            m_events.peerError("channelHandlePacket", peerOf(channel),
                "non thtp packet received on thtp channel {} from {}", channel.channelId(), peerOf(channel));
        } else if (found->second.answered) {
            m_events.peerError("channelHandlePacket", peerOf(channel),
                "further request on thtp channel {} from {} ignored", channel.channelId(), peerOf(channel));
        } else {
            handleCompleteRequest(found->second, *result.packet);
        }
        break;
    }
    // The requester's side is over and nothing of ours is going out: no
    // answer can follow, so the channel goes rather than wait for ever.
    found = m_channels.find(&channel);
    if (found != m_channels.end() && !found->second.sender && found->second.channel->hasReceivedEnd()
        && found->second.channel->state() == THChannelState::Open) {
        closeUnanswerable(channel);
    }
    return true;
}

void ZLTHTPServer::handleCompleteRequest(IncomingChannel& entry, const ZLPacket& request)
{
    // Set before routing, so each channel gets at most one routed request, even when that request
    // yields no response.
    entry.answered = true;
    // A copy of the pointer, because closing or pumping can erase the entry; after either call the
    // entry reference must not be used.
    auto channel = entry.channel;
    auto response = m_router.route(request, peerOf(*channel));
    if (!response) {
        closeUnanswerable(*channel);
        return;
    }
    entry.sender = std::make_shared<ZLPacketSender>(
        m_app.notificationCenter(), std::move(response->response), std::move(response->bodySource));
    pumpResponse(*channel);
}

// Runs once when the response is ready and again whenever the channel can take more. Without a
// sender it does nothing, so a late drain notice is harmless.
void ZLTHTPServer::pumpResponse(THChannel& channel)
{
    auto found = m_channels.find(&channel);
    if (found == m_channels.end() || !found->second.sender) {
        return;
    }
    // Both stay alive through the send, which may end the channel and so
    // remove its entry.
    auto sender = found->second.sender;
    auto reliable = found->second.channel;
    auto status = sender->pump(*reliable);
    if (status == ZLPacketSender::Status::Sending) {
        return;
    }
    // Any status but Sending means the sender has no more to do. Only the sender is dropped; the
    // entry stays until the channel reports its end, so further requests are still recognised as
    // such.
    found = m_channels.find(&channel);
    if (found != m_channels.end()) {
        found->second.sender.reset();
    }
}

void ZLTHTPServer::closeUnanswerable(THChannel& channel)
{
    auto found = m_channels.find(&channel);
    if (found == m_channels.end()) {
        return;
    }
    // Holds the channel past the erasure in forget(). Forgetting comes before closing, so a state
    // change reported during the close finds no entry left.
    auto reliable = found->second.channel;
    forget(channel);
    reliable->close();
}

// May be called repeatedly for one channel: the entry is erased only if it is still there.
void ZLTHTPServer::forget(THChannel& channel)
{
    m_packetQueue.forgetChannel(channel);
    auto found = m_channels.find(&channel);
    if (found == m_channels.end()) {
        return;
    }
    m_events.debug("forget", "removing channel with id {} to channels", channel.channelId());
    m_channels.erase(found);
}

void ZLTHTPServer::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    m_events.methodCall("channelDidChangeStateTo");
    ZLTHTPChannelEvents::reportState(m_events, channel, state, peerOf(channel));
    if (state == THChannelState::Ended || state == THChannelState::Errored) {
        forget(channel);
    }
}

// Only records the event; the entry is removed when the channel reports the Errored state.
void ZLTHTPServer::channelDidFailWithError(THChannel&, const THChannelError&)
{
    m_events.methodCall("channelDidFailWithError");
}

void ZLTHTPServer::channelCanSendMore(THChannel& channel)
{
    pumpResponse(channel);
}

std::optional<ZLPacket> ZLTHTPServer::handleRequest(const ZLPacket& request, const std::string& requesterDevice)
{
    m_events.methodCall("handleRequest");
    auto response = m_router.route(request, requesterDevice);
    if (!response) {
        return std::nullopt;
    }
    if (response->bodySource) {
        // Our own view asked: the body goes to it whole, so it is read whole.
        auto& source = *response->bodySource;
        THBytes body;
        std::size_t size = source.size();
        // With a body of 150000 bytes the reads ask for 65536, 65536 and 18928 bytes. An empty
        // piece counts as a failure, since it would otherwise keep the loop running without
        // progress.
        while (body.size() < size) {
            auto piece = source.read(body.size(), std::min(kLocalReadBytes, size - body.size()));
            if (!piece || piece->empty()) {
                m_events.error("handleRequest", "reading the body of a local request failed");
                // The part read so far is discarded and a 404 takes its place. It is built here
                // rather than by route(), so the path has to be copied over from the routed
                // response.
                auto failed = ZLTHTPRouter::notFound();
                failed.response.setType("thtp");
                failed.response.json()["path"] = response->response.json()["path"];
                return std::move(failed.response);
            }
            body.insert(body.end(), piece->begin(), piece->end());
        }
        response->response.body() = std::move(body);
    }
    return std::move(response->response);
}
