#pragma once

#include "THChannel.h"
#include "ZLPacketQueue.h"
#include "ZLStreamingPacketReader.h"
#include "events/ZLEventSource.h"
#include "runtime/THScheduler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class THIdentity;
class THReliableChannel;
class ZLTHTPBodySink;
class ZLTHTPRequestDelegate;
class ZLTHTPServer;

// A THTP client to one device. Each requestWithPath() is a GET of one path,
// answered once through the delegate. A request to this node's own device is
// answered in place by the server, before requestWithPath() returns. A
// request to another device goes on a reliable "thtp" channel of its own:
// the request's last chunk carries "end", which closes only our sending
// side, and the channel ends once the response's last chunk has arrived.
//
// A path that gets no answer within kTimeoutMillis is answered with a 404
// made up here (marked timedOut()) and its channel is closed (with "err"
// when the peer still owes the answer, so that it stops sending it). A response
// whose "path" is not the requested one, and any packet that is not "thtp",
// is reported and dropped.
//
// With a body sink, a remote response's body is not reassembled: each
// chunk's body bytes go to the sink as they arrive and the delegate gets the
// response without its body. The time-out then counts from the last chunk
// received, so a long transfer that keeps moving is not cut off.
//
// Lifetime: the owner holds the request; destroying it closes its channels.
// The delegate is held weakly. Channels refer back to the request weakly. A
// request must not outlive its server (and through it the application and
// node contexts). Everything runs on the loop thread.
class ZLTHTPRequest : public THChannelDelegate, public std::enable_shared_from_this<ZLTHTPRequest>
{
public:
    static constexpr std::int64_t kTimeoutMillis = 30000;
    static constexpr const char* kNotFoundBody = "File not found... yo";

    static std::shared_ptr<ZLTHTPRequest> requestToIdentity(ZLTHTPServer& server, std::shared_ptr<THIdentity> identity);
    static std::shared_ptr<ZLTHTPRequest> requestWithPathToIdentity(
        const std::string& path, ZLTHTPServer& server, std::shared_ptr<THIdentity> identity);

    ~ZLTHTPRequest() override;

    ZLTHTPRequest(const ZLTHTPRequest&) = delete;
    ZLTHTPRequest& operator=(const ZLTHTPRequest&) = delete;

    void setDelegate(std::weak_ptr<ZLTHTPRequestDelegate> delegate) { m_delegate = std::move(delegate); }
    // For the paths requested from now on; held weakly.
    void setBodySink(std::weak_ptr<ZLTHTPBodySink> sink) { m_bodySink = std::move(sink); }

    // Sends a GET for `path`.
    void requestWithPath(const std::string& path);

    const std::string& requestPath() const { return m_requestPath; }
    const std::shared_ptr<THIdentity>& identity() const { return m_identity; }
    bool isLocal() const { return m_isLocal; }
    // Whether a channel has been opened (the first remote request).
    bool channelOpened() const { return m_channelOpened; }
    // Channels whose path is still unanswered or that have not ended yet.
    std::vector<std::shared_ptr<THReliableChannel>> requestChannels() const;
    // Paths sent and not answered yet.
    std::size_t pendingCount() const;
    // The most bytes a streamed response held at once (its JSON part).
    std::size_t peakStreamedHeldBytes() const { return m_peakStreamedHeld; }

    // THChannelDelegate (through a weak forwarder on each channel).
    bool channelHandlePacket(THChannel& channel, const THPacket& packet) override;
    void channelDidChangeStateTo(THChannel& channel, THChannelState state) override;
    void channelDidFailWithError(THChannel& channel, const THChannelError& error) override;

private:
    struct PathChannel
    {
        std::shared_ptr<THReliableChannel> channel;
        std::string path;
        // The request's chunks after the first, sent once the channel is open.
        std::vector<THPacket> laterChunks;
        THTimerId timer = THNoTimer;
        bool answered = false;
        // Streamed responses only.
        std::weak_ptr<ZLTHTPBodySink> sink;
        std::unique_ptr<ZLStreamingPacketReader> reader;
        nlohmann::json firstHeaders;
        bool answersPath = false;
        bool accepted = false;
    };

    ZLTHTPRequest(ZLTHTPServer& server, std::shared_ptr<THIdentity> identity, bool isLocal);

    void requestLocally(const ZLPacket& request);
    void requestRemotely(const ZLPacket& request, const std::string& path);
    void sendLaterChunks(THChannel* key);
    void handleResponse(PathChannel& entry, const ZLPacket& packet);
    void handleStreamed(PathChannel& entry, const THPacket& packet);
    bool checkResponse(PathChannel& entry, const ZLPacket& packet);
    void startTimer(PathChannel& entry);
    void timeOut(THChannel* key);
    void deliver(const ZLPacket& packet);
    PathChannel* entryFor(THChannel& channel);
    void forget(THChannel& channel);
    void cancelTimer(PathChannel& entry);
    void abandon(THReliableChannel& channel, const std::string& reason);
    std::string peerHashname() const;

    ZLTHTPServer& m_server;
    ZLEventSource m_events;
    std::shared_ptr<THIdentity> m_identity;
    std::weak_ptr<ZLTHTPRequestDelegate> m_delegate;
    std::weak_ptr<ZLTHTPBodySink> m_bodySink;
    std::size_t m_peakStreamedHeld = 0;
    std::string m_requestPath;
    bool m_isLocal = false;
    bool m_channelOpened = false;
    ZLPacketQueue m_packetQueue;
    std::map<THChannel*, PathChannel> m_channels;
};
