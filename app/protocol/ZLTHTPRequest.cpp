/*
 * Issues THTP GETs and hands the answers to the delegate. A request to our own identity is
 * answered by calling the server directly; any other path gets a channel, a timer and an entry in
 * m_channels, keyed by the channel's address. Incoming packets are either reassembled whole by
 * m_packetQueue or fed through a ZLStreamingPacketReader to a body sink. An entry's `answered`
 * flag keeps a path from being answered twice, and is set before the delegate is called or the
 * channel is abandoned.
 */
#include "ZLTHTPRequest.h"

#include "THIdentity.h"
#include "THNodeContext.h"
#include "THReliableChannel.h"
#include "THSwitch.h"
#include "ZLChannelFailure.h"
#include "ZLTHTPBodySink.h"
#include "ZLTHTPChannelEvents.h"
#include "ZLTHTPRequestDelegate.h"
#include "ZLTHTPServer.h"
#include "ZLWeakChannelDelegate.h"
#include "events/ZLAppContext.h"

#include <algorithm>

namespace {

// Peer text in our events is cut short: a peer chooses it.
constexpr std::size_t kPeerTextLimit = 100;

// Values that are not strings are dumped as JSON, with invalid UTF-8 replaced because dump() would
// otherwise throw on it. A 150-byte text comes out as 103 bytes: the first 100 and the dots.
std::string peerText(const nlohmann::json& value)
{
    std::string text = value.is_string() ? value.get<std::string>()
                                         : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kPeerTextLimit) {
        text.resize(kPeerTextLimit);
        text += "...";
    }
    return text;
}

// The answer made up here when the peer gives none. It echoes the path as a peer's response does,
// so the delegate can tell which request it belongs to. Only timeOut() marks it as timed out.
ZLPacket notFoundResponse(const std::string& path)
{
    ZLPacket response;
    response.setType("thtp");
    response.json()["path"] = path;
    response.json()["status"] = 404;
    response.body() = thBytes(ZLTHTPRequest::kNotFoundBody);
    return response;
}

} // namespace

// Private, because weak_from_this() and shared_from_this() work only on an object held by a
// shared_ptr, which the factories guarantee. The queue gets the server's budget so that partial
// responses count against the peer's total share.
ZLTHTPRequest::ZLTHTPRequest(ZLTHTPServer& server, std::shared_ptr<THIdentity> identity, bool isLocal)
    : m_server(server)
    , m_events(server.app().notificationCenter(), "ZLTHTPRequest", this)
    , m_identity(std::move(identity))
    , m_isLocal(isLocal)
    , m_packetQueue(server.app().notificationCenter(), &server.reassemblyBudget())
{
}

// Sends nothing yet, so a delegate and a body sink can be set before requestWithPath(). An
// identity is local when it is the node's own object or has the same hashname. A null identity
// counts as remote and is answered with a 404 in requestRemotely().
std::shared_ptr<ZLTHTPRequest> ZLTHTPRequest::requestToIdentity(
    ZLTHTPServer& server, std::shared_ptr<THIdentity> identity)
{
    auto& node = server.app().node();
    const auto& local = node.localIdentity();
    bool isLocal = identity && (identity == local || (local && identity->hashname() == local->hashname()));
    auto request = std::shared_ptr<ZLTHTPRequest>(new ZLTHTPRequest(server, std::move(identity), isLocal));
    request->m_events.methodCall("requestToIdentity");
    return request;
}

// The path is requested before the caller holds the request. A delegate set afterwards therefore
// misses an answer delivered at once, such as a local one, and hears only those that come later.
std::shared_ptr<ZLTHTPRequest> ZLTHTPRequest::requestWithPathToIdentity(
    const std::string& path, ZLTHTPServer& server, std::shared_ptr<THIdentity> identity)
{
    auto request = requestToIdentity(server, std::move(identity));
    request->requestWithPath(path);
    return request;
}

ZLTHTPRequest::~ZLTHTPRequest()
{
    // A request the node outlived touches nothing of it.
    if (!m_server.app().node().handle()) {
        return;
    }
    // Our weak pointers have expired by now, so neither a timer nor a channel can reach the
    // request while its entries are torn down.
    auto channels = std::move(m_channels);
    for (auto& [key, entry] : channels) {
        cancelTimer(entry);
        abandon(*entry.channel, "request abandoned");
    }
}

void ZLTHTPRequest::abandon(THReliableChannel& channel, const std::string& reason)
{
    // Our "end" went with the request, so closing would tell the peer
    // nothing: one still owing the answer hears "err" and stops sending it.
    if (channel.hasSentEnd() && !channel.hasReceivedEnd()) {
        ZLChannelFailure::errorChannel(channel, reason);
    } else {
        // Here either our "end" has not gone out yet or the peer has already finished sending.
        channel.close();
    }
}

// Returns shared pointers in a vector of their own, so the result stays valid when entries are
// erased.
std::vector<std::shared_ptr<THReliableChannel>> ZLTHTPRequest::requestChannels() const
{
    std::vector<std::shared_ptr<THReliableChannel>> channels;
    for (const auto& [key, entry] : m_channels) {
        channels.push_back(entry.channel);
    }
    return channels;
}

// An answered entry stays in the map until its channel ends, so the map's size would count too
// many.
std::size_t ZLTHTPRequest::pendingCount() const
{
    std::size_t count = 0;
    for (const auto& [key, entry] : m_channels) {
        count += entry.answered ? 0 : 1;
    }
    return count;
}

std::string ZLTHTPRequest::peerHashname() const
{
    return m_identity ? m_identity->hashname() : std::string();
}

// May be called again while earlier paths are in flight: m_requestPath holds just the latest one,
// and each remote path has its own copy in its entry.
void ZLTHTPRequest::requestWithPath(const std::string& path)
{
    m_events.methodCall("requestWithPath");
    m_events.info("requestWithPath", "requesting file: {}", path);
    m_requestPath = path;
    ZLPacket request;
    request.setType("thtp");
    request.json()["path"] = path;
    request.json()["method"] = "get";
    if (m_isLocal) {
        requestLocally(request);
    } else {
        requestRemotely(request, path);
    }
}

// Answers within the call, without channel, entry or timer. When the server returns nothing, the
// delegate hears nothing either.
void ZLTHTPRequest::requestLocally(const ZLPacket& request)
{
    m_events.info("requestWithPath", "handling local thtp request");
    // The sink or the delegate may drop the owner's last reference; this one keeps the request
    // alive until the call returns.
    auto self = shared_from_this();
    auto response = m_server.handleRequest(request, peerHashname());
    if (!response) {
        return;
    }
    auto sink = m_bodySink.lock();
    if (sink && sink->responseStarted(*this, *response)) {
        // A local body is handed over as one piece. If the sink refuses it, the delegate is not
        // called; if it is taken, the body is cleared so that the delegate gets only headers and
        // JSON, as with a streamed response.
        if (!sink->responseBody(*this, response->body())) {
            return;
        }
        response->body().clear();
    }
    deliver(*response);
}

void ZLTHTPRequest::requestRemotely(const ZLPacket& request, const std::string& path)
{
    auto self = shared_from_this();
    auto chunks = request.thPacketize(&m_server.app().notificationCenter());
    // chunks.front() below needs at least one chunk, so a request without chunks or without an
    // identity is answered here, before a channel exists.
    if (!m_identity || chunks.empty()) {
        m_events.error("requestWithPath", "thtp request for {} cannot be sent", path);
        deliver(notFoundResponse(path));
        return;
    }
    auto channel = std::make_shared<THReliableChannel>(m_identity);
    // Our "end" on the request's last chunk closes only our side: the
    // response still has to come back on this channel.
    channel->setHalfClose(true);
    channel->setDelegate(std::make_shared<ZLWeakChannelDelegate>(weak_from_this()));

    PathChannel entry;
    entry.channel = channel;
    entry.path = path;
    // The first chunk opens the channel and the others wait for the open state: of three chunks,
    // two are kept here.
    entry.laterChunks.assign(std::make_move_iterator(chunks.begin() + 1), std::make_move_iterator(chunks.end()));
    // Fixed per path: a later setBodySink() does not change where this response goes.
    entry.sink = m_bodySink;
    startTimer(entry);
    THChannel* key = channel.get();
    // Registered before openChannel(), because state changes reported while opening are looked up
    // by this key.
    m_channels[key] = std::move(entry);
    m_channelOpened = true;
    m_server.app().node().defaultSwitch().openChannel(channel, std::move(chunks.front()));
    m_events.debug(
        "requestWithPath", "requestWithPath for file {} using channel with channelID {}", path, channel->channelId());
}

// Starts or restarts the time-out of one path. The old timer is cancelled first, so a streamed
// chunk arriving 20 s after the request moves the deadline from 30 s to 50 s.
void ZLTHTPRequest::startTimer(PathChannel& entry)
{
    cancelTimer(entry);
    THChannel* key = entry.channel.get();
    std::weak_ptr<ZLTHTPRequest> weak = weak_from_this();
    // The callback holds a key and a weak pointer, not the entry: both entry and request may be
    // gone when it fires, and then it does nothing.
    entry.timer = m_server.app().node().scheduler().startTimer(kTimeoutMillis, [weak, key] {
        if (auto request = weak.lock()) {
            request->timeOut(key);
        }
    });
}

// Runs as a posted task, so the entry may have been erased since the channel opened.
void ZLTHTPRequest::sendLaterChunks(THChannel* key)
{
    auto found = m_channels.find(key);
    if (found == m_channels.end() || found->second.laterChunks.empty()) {
        return;
    }
    auto channel = found->second.channel;
    // Taken out before sending, so a second open event finds nothing to send again and the loop
    // does not depend on the entry staying in the map.
    auto chunks = std::move(found->second.laterChunks);
    found->second.laterChunks.clear();
    // A channel that has left the open state loses its remaining chunks; the path's timer is still
    // running and answers it.
    if (channel->state() != THChannelState::Open) {
        return;
    }
    for (auto& chunk : chunks) {
        channel->sendPacket(std::move(chunk));
    }
}

// The pointer stays valid while other entries come and go, as std::map does not move its nodes,
// but not once this entry is erased.
ZLTHTPRequest::PathChannel* ZLTHTPRequest::entryFor(THChannel& channel)
{
    auto found = m_channels.find(&channel);
    return found == m_channels.end() ? nullptr : &found->second;
}

// Packets on a channel without an entry, for example one that timed out, are ignored.
bool ZLTHTPRequest::channelHandlePacket(THChannel& channel, const THPacket& packet)
{
    auto* entry = entryFor(channel);
    if (!entry) {
        return true;
    }
    auto self = shared_from_this();
    // Once a reader exists the response stays on the streaming route even if its sink has gone:
    // its earlier bytes never went to the packet queue.
    if (!entry->sink.expired() || entry->reader) {
        handleStreamed(*entry, packet);
        return true;
    }
    auto result = m_packetQueue.unchunkPacket(packet, channel);
    switch (result.outcome) {
    // Neither outcome answers the path, so its time-out keeps running.
    case ZLPacketQueue::Outcome::Pending:
    case ZLPacketQueue::Outcome::Undecodable:
        break;
    case ZLPacketQueue::Outcome::OverLimit:
        m_events.peerError("channelHandlePacket", peerHashname(),
            "response on thtp channel {} from {} is too large, dropping the channel", channel.channelId(),
            peerHashname());
        // The path stays unanswered: forget() keeps its entry, and the time-out later delivers the
        // 404.
        ZLChannelFailure::errorChannel(*entry->channel, "response too large");
        break;
    case ZLPacketQueue::Outcome::Complete:
        if (result.packet) {
            handleResponse(*entry, *result.packet);
        }
        break;
    }
    return true;
}

// Takes one chunk of a streamed response: feeds the reader, checks the response once its JSON is
// whole, passes body bytes to the sink, and answers on the last chunk. Returning early without
// setting `answered` leaves the path to its time-out.
void ZLTHTPRequest::handleStreamed(PathChannel& entry, const THPacket& packet)
{
    if (entry.answered) {
        m_events.peerError("channelHandlePacket", peerHashname(),
            "unrequested thtp response on channel {} from {} dropped", entry.channel->channelId(), peerHashname());
        return;
    }
    const bool final = THChannel::headerIsTrue(packet.json(), "done") || THChannel::headerIsTrue(packet.json(), "end");
    if (!entry.reader) {
        entry.reader = std::make_unique<ZLStreamingPacketReader>();
        // The response's headers are those of its first chunk; from later chunks only the "done"
        // and "end" flags are used.
        entry.firstHeaders = packet.json().is_object() ? packet.json() : nlohmann::json::object();
    }
    // The peer is still sending: the time-out counts from here.
    startTimer(entry);
    auto& reader = *entry.reader;
    THByteView body = reader.feed(packet.body());
    // Measured after feed(), so only an unfinished JSON part counts: one that arrives whole in a
    // single chunk adds 0.
    m_peakStreamedHeld = std::max(m_peakStreamedHeld, reader.heldBytes());
    if (reader.state() == ZLStreamingPacketReader::State::Failed) {
        m_events.peerError("channelHandlePacket", peerHashname(),
            "thtp response on channel {} from {} does not decode, dropping the channel", entry.channel->channelId(),
            peerHashname());
        ZLChannelFailure::errorChannel(*entry.channel, "undecodable response");
        return;
    }
    if (reader.headerJustRead()) {
        ZLPacket response;
        response.headers() = entry.firstHeaders;
        response.json() = reader.json();
        entry.answersPath = checkResponse(entry, response);
        auto sink = entry.sink.lock();
        // When the sink is gone or declines, `accepted` stays false: the body is skipped, yet the
        // delegate still gets the response after the last chunk.
        entry.accepted = entry.answersPath && sink && sink->responseStarted(*this, response);
        if (entry.answered) {
            return;
        }
    }
    // Not an alternative to the block above: the chunk that completes the JSON may already carry
    // body bytes.
    if (entry.accepted && !body.empty()) {
        auto sink = entry.sink.lock();
        // A sink that has gone away counts as a refusal. Setting `answered` first lets forget()
        // erase the entry when the channel ends, and the delegate is not called.
        if (!sink || !sink->responseBody(*this, body)) {
            entry.answered = true;
            cancelTimer(entry);
            // Copied because the entry, and the pointer in it, may be erased while the channel is
            // being abandoned.
            auto channel = entry.channel;
            abandon(*channel, "response refused");
            return;
        }
    }
    if (!final) {
        return;
    }
    if (reader.state() != ZLStreamingPacketReader::State::Body) {
        m_events.peerError("channelHandlePacket", peerHashname(),
            "done recieving but decode of inner packet failed for channel {}", entry.channel->channelId());
        // The last chunk came before the JSON was whole. The timer restarted above will answer the
        // path, unless a valid response still arrives.
        entry.reader.reset();
        return;
    }
    if (!entry.answersPath) {
        // Reported when its JSON arrived; the request still waits.
        entry.reader.reset();
        return;
    }
    ZLPacket response;
    response.headers() = entry.firstHeaders;
    response.json() = reader.json();
    entry.reader.reset();
    // Settled before deliver(), because the delegate may request another path or let go of this
    // request.
    entry.answered = true;
    cancelTimer(entry);
    deliver(response);
}

// Makes the checks of handleResponse() for a streamed response, before any of its body reaches the
// sink. A mismatch is only reported; the caller decides what becomes of the entry.
bool ZLTHTPRequest::checkResponse(PathChannel& entry, const ZLPacket& packet)
{
    if (packet.type() != "thtp") {
        m_events.peerError(
            "channelHandlePacket", peerHashname(), "non thtp packet received over channel managed by thtp request");
        return false;
    }
    const auto& json = packet.json();
    // A missing key becomes null, which is logged as "null" and, for the path, fails the string
    // check below.
    auto path = json.contains("path") ? json["path"] : nlohmann::json();
    auto status = json.contains("status") ? json["status"] : nlohmann::json();
    m_events.info("channelHandlePacket", "thtp request received packet on path {} with status {}", peerText(path),
        peerText(status));
    if (!path.is_string() || path.get<std::string>() != entry.path) {
        m_events.peerError("channelHandlePacket", peerHashname(),
            "thtp response for path {} does not answer the request for {}, dropped", peerText(path), entry.path);
        return false;
    }
    return true;
}

// Settles a path with a reassembled packet. The paths must match exactly, so "/profile/" does not
// answer "/profile". The status is only logged: a peer's 404 reaches the delegate just as a 200
// does.
void ZLTHTPRequest::handleResponse(PathChannel& entry, const ZLPacket& packet)
{
    if (packet.type() != "thtp") {
        m_events.peerError(
            "channelHandlePacket", peerHashname(), "non thtp packet received over channel managed by thtp request");
        return;
    }
    const auto& json = packet.json();
    auto path = json.contains("path") ? json["path"] : nlohmann::json();
    auto status = json.contains("status") ? json["status"] : nlohmann::json();
    m_events.info("channelHandlePacket", "thtp request received packet on path {} with status {}", peerText(path),
        peerText(status));
    if (entry.answered) {
        m_events.peerError("channelHandlePacket", peerHashname(),
            "unrequested thtp response on channel {} from {} dropped", entry.channel->channelId(), peerHashname());
        return;
    }
    if (!path.is_string() || path.get<std::string>() != entry.path) {
        m_events.peerError("channelHandlePacket", peerHashname(),
            "thtp response for path {} does not answer the request for {}, dropped", peerText(path), entry.path);
        return;
    }
    entry.answered = true;
    cancelTimer(entry);
    deliver(packet);
}

// Answers a silent path with the local 404 and gives up its channel. The lookup is by address,
// since the entry may already be gone.
void ZLTHTPRequest::timeOut(THChannel* key)
{
    auto found = m_channels.find(key);
    if (found == m_channels.end()) {
        return;
    }
    auto self = shared_from_this();
    // This timer has fired, so there is nothing left to cancel.
    found->second.timer = THNoTimer;
    if (found->second.answered) {
        return;
    }
    // Copied out because the entry is erased before they are used.
    auto channel = found->second.channel;
    auto path = found->second.path;
    m_events.warning("timeOut", "thtp request for {} to device hashname {} got no answer in {} s", path, peerHashname(),
        kTimeoutMillis / 1000);
    m_packetQueue.forgetChannel(*channel);
    // Erased before the channel is abandoned, so that late packets and state changes find no entry
    // and cannot answer the path again.
    m_channels.erase(found);
    abandon(*channel, "request timed out");
    auto response = notFoundResponse(path);
    response.setTimedOut(true);
    deliver(response);
}

// With the delegate gone, the answer is dropped.
void ZLTHTPRequest::deliver(const ZLPacket& packet)
{
    if (auto delegate = m_delegate.lock()) {
        delegate->requestReceivedPacket(*this, packet);
    }
}

// Resetting the id makes a repeated call do nothing.
void ZLTHTPRequest::cancelTimer(PathChannel& entry)
{
    if (entry.timer != THNoTimer) {
        m_server.app().node().scheduler().cancelTimer(entry.timer);
        entry.timer = THNoTimer;
    }
}

void ZLTHTPRequest::forget(THChannel& channel)
{
    m_packetQueue.forgetChannel(channel);
    auto found = m_channels.find(&channel);
    // An unanswered path keeps its entry: its time-out still answers it.
    if (found != m_channels.end() && found->second.answered) {
        m_channels.erase(found);
    }
}

void ZLTHTPRequest::channelDidChangeStateTo(THChannel& channel, THChannelState state)
{
    m_events.methodCall("channelDidChangeStateTo");
    ZLTHTPChannelEvents::reportState(m_events, channel, state, peerHashname());
    switch (state) {
    case THChannelState::Open: {
        // The switch sends the first packet right after the open state:
        // the later chunks must follow it, so they go after this event.
        auto* entry = entryFor(channel);
        if (entry && !entry->laterChunks.empty()) {
            std::weak_ptr<ZLTHTPRequest> weak = weak_from_this();
            THChannel* key = &channel;
            m_server.app().node().scheduler().post([weak, key] {
                if (auto request = weak.lock()) {
                    request->sendLaterChunks(key);
                }
            });
        }
        break;
    }
    case THChannelState::Ended:
    case THChannelState::Errored:
        forget(channel);
        break;
    default:
        break;
    }
}

// A failure alone does not answer the path: that is left to its timer.
void ZLTHTPRequest::channelDidFailWithError(THChannel&, const THChannelError&)
{
    m_events.methodCall("channelDidFailWithError");
}
