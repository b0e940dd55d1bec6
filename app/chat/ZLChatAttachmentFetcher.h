#pragma once

#include "ZLChatAttachmentLinks.h"
#include "events/ZLEventSource.h"
#include "protocol/ZLTHTPBodySink.h"
#include "protocol/ZLTHTPRequestDelegate.h"
#include "runtime/THBytes.h"

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ZLChatMessage;
class ZLChatSession;
class ZLChatSessionServices;
class ZLPacket;
class ZLTHTPRequest;

// Fetches the attachments of received messages from their senders into the
// chat's attachment folder: pictures shown inline as soon as the message
// arrives, other files when the user asks (fetch()). Each is saved under a
// local name of its own (two files called the same stay two files, and
// nothing already there is replaced), never outside the folder. A fetch that
// fails (refused, no answer within the request's time-out, larger than the
// size limit, not writable) is reported once and not tried again by itself.
//
// Bodies are written to disk as their chunks arrive, into a hidden part file
// that gets its name only once it is whole, so a large file is never in
// memory and a broken transfer leaves nothing behind. Progress is reported
// every kProgressStepBytes.
//
// Few fetches run at once; the rest wait their turn, up to a bound past
// which they are reported as failed, so a flood of messages cannot open a
// flood of channels or hold unbounded work.
//
// Loop thread only. Results are reported through the callbacks with the
// session and message when both still exist.
class ZLChatAttachmentFetcher : public ZLTHTPRequestDelegate, public ZLTHTPBodySink
{
public:
    static constexpr std::size_t kProgressStepBytes = 256 * 1024;
    static constexpr std::size_t kMaxRunning = 4;
    static constexpr std::size_t kMaxWaiting = 256;
    // Local names longer than this are shortened (the suffix that makes a
    // name unique must still fit a file name).
    static constexpr std::size_t kMaxLocalNameBytes = 200;
    static constexpr std::size_t kMaxExtensionBytes = 16;

    using Saved = std::function<void(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        const std::filesystem::path& file)>;
    using Failed = std::function<void(
        ZLChatSession& session, const ZLChatMessage& message, const std::string& name, const std::string& reason)>;
    // Bytes written so far and the size the sender announced, if it did.
    using Progress = std::function<void(ZLChatSession& session, const ZLChatMessage& message, const std::string& name,
        std::size_t bytes, std::optional<std::size_t> total)>;

    ZLChatAttachmentFetcher(ZLChatSessionServices& services, Saved saved, Failed failed, Progress progress = {});
    ~ZLChatAttachmentFetcher() override;

    ZLChatAttachmentFetcher(const ZLChatAttachmentFetcher&) = delete;
    ZLChatAttachmentFetcher& operator=(const ZLChatAttachmentFetcher&) = delete;

    // A message arrived in the session: fetch the pictures its HTML shows
    // from its sender's device. Own messages have nothing to fetch.
    void messageArrived(ZLChatSession& session, const ZLChatMessage& message);
    // Fetches the attachment `name` (as the sender named it) of a received
    // message. Nothing when it was queued (the outcome is reported like any
    // other), else why it cannot be.
    std::optional<std::string> fetch(ZLChatSession& session, const std::string& messageID, const std::string& name);

    std::size_t runningCount() const { return m_running.size(); }
    std::size_t waitingCount() const { return m_waiting.size(); }

    // The local file name for `name` in `folder`: `name` itself when it is
    // a plain name that is free there and not in `taken`, else
    // "<stem>-<n><extension>" with the first free n. Names that are not
    // plain, hidden or too long are replaced by one that is.
    static std::string localName(
        const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& taken);

    // The most bytes of a response held in memory at once by any fetch
    // (its JSON part, or one chunk on its way to the file).
    std::size_t peakHeldBytes() const { return m_peakHeld; }

    // ZLTHTPRequestDelegate and ZLTHTPBodySink (held weakly by each request).
    void requestReceivedPacket(ZLTHTPRequest& request, const ZLPacket& packet) override;
    bool responseStarted(ZLTHTPRequest& request, const ZLPacket& response) override;
    bool responseBody(ZLTHTPRequest& request, THByteView bytes) override;

private:
    struct Fetch
    {
        std::weak_ptr<ZLChatSession> session;
        std::string messageID;
        std::string device;
        std::string chatIdentifier;
        ZLChatAttachmentLinks::Link link;
        // Decoded, as the view's URL loading asks for it.
        std::string path;
        // While running: the part file being written.
        int fd = -1;
        std::filesystem::path part;
        std::size_t bytes = 0;
        std::optional<std::size_t> total;
        std::size_t reported = 0;
        // Why the body was refused, once it was.
        std::string refusal;
    };
    using Running = std::map<ZLTHTPRequest*, std::pair<std::shared_ptr<ZLTHTPRequest>, Fetch>>;

    void queue(ZLChatSession& session, const ZLChatMessage& message, ZLChatAttachmentLinks::Link link);
    void startWaiting();
    void start(Fetch fetch);
    void finish(Fetch& fetch, const ZLPacket& packet);
    bool openPart(Fetch& fetch, std::string& reason);
    static void discardPart(Fetch& fetch);
    std::optional<std::filesystem::path> keep(ZLChatSession& session, Fetch& fetch, std::string& reason);
    void progress(const Fetch& fetch);
    // Ends a running fetch that failed before its answer came.
    void stop(Running::iterator running, std::string reason);
    void report(const Fetch& fetch, const std::optional<std::filesystem::path>& file, const std::string& reason);

    ZLChatSessionServices& m_services;
    Saved m_saved;
    Failed m_failed;
    Progress m_progress;
    ZLEventSource m_events;
    std::deque<Fetch> m_waiting;
    Running m_running;
    // What the requests refer to: this fetcher, without owning it.
    std::shared_ptr<ZLTHTPRequestDelegate> m_anchor;
    std::shared_ptr<ZLTHTPBodySink> m_sinkAnchor;
    std::size_t m_nextPart = 0;
    std::size_t m_peakHeld = 0;
};
